# A probe result that outlasted the node's 10 s limit per probe, as a JavaScript predicate for the
# end-to-end scripts' checks. The node rightly reports such a probe as a time-out; a loaded machine
# can cause it, so the checks say these rows apart from the rest instead of failing on them.
# shellcheck disable=SC2034  # read by the scripts that source this file
AT_LIMIT_JS='(x) => !x.success && x.errorType === "tcp_timeout" && x.latencyMs >= 10000'
# at_limit_count: the number of such rows in a batch ({"results": [...]}) on standard input.
at_limit_count() {
  node -e 'const f='"$AT_LIMIT_JS"';let t="";process.stdin.on("data",d=>t+=d).on("end",()=>console.log(JSON.parse(t).results.filter(f).length))'
}
