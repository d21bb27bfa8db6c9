// Records what the tests look at: policy violations and events that reached the page.
window.__violations = [];
window.__events = [];
document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
window.__pageLoaded = true;
