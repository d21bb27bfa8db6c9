// A tooltip drawn by the page inside its own window. The web view's native tooltip is placed by
// the toolkit at the pointer and runs off the small popup's edge; this one is kept inside it and
// wraps instead.
import { cloneElement, useEffect, useId, useLayoutEffect, useRef, useState, type FocusEvent, type MouseEvent, type ReactElement } from "react";
import { createPortal } from "react-dom";

export const TIP_DELAY_MS = 300;
/** Space kept between the tooltip and the window's edges, and between it and its element. */
export const TIP_MARGIN = 4;

interface Handlers {
  onMouseEnter?: (e: MouseEvent<HTMLElement>) => void;
  onMouseLeave?: (e: MouseEvent<HTMLElement>) => void;
  onFocus?: (e: FocusEvent<HTMLElement>) => void;
  onBlur?: (e: FocusEvent<HTMLElement>) => void;
  onClick?: (e: MouseEvent<HTMLElement>) => void;
}

/** Where a tooltip of size w×h goes for an element at `a` in a window of vw×vh: below it, else above, always inside. */
export function placeTip(a: { left: number; top: number; width: number; bottom: number }, w: number, h: number, vw: number, vh: number) {
  const left = Math.max(TIP_MARGIN, Math.min(a.left + a.width / 2 - w / 2, vw - w - TIP_MARGIN));
  let top = a.bottom + TIP_MARGIN;
  if (top + h > vh - TIP_MARGIN) top = a.top - h - TIP_MARGIN;
  return { left, top: Math.max(TIP_MARGIN, top) };
}

function focusVisible(el: HTMLElement): boolean {
  try {
    return el.matches(":focus-visible");
  } catch {
    return false;
  }
}

export function Tip({ text, children }: { text: string; children: ReactElement<Handlers & { "aria-describedby"?: string }> }) {
  const id = useId();
  const [anchor, setAnchor] = useState<DOMRect | null>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => () => clearTimeout(timer.current), []);
  useLayoutEffect(() => {
    if (!anchor || !box.current) return;
    const root = document.documentElement;
    setPos(placeTip(anchor, box.current.offsetWidth, box.current.offsetHeight, root.clientWidth || window.innerWidth, root.clientHeight || window.innerHeight));
  }, [anchor, text]);

  const show = (el: HTMLElement, delay: number) => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setAnchor(el.getBoundingClientRect()), delay);
  };
  const hide = () => {
    clearTimeout(timer.current);
    setAnchor(null);
    setPos(null);
  };
  const p = children.props;
  const child = cloneElement(children, {
    onMouseEnter: (e: MouseEvent<HTMLElement>) => {
      p.onMouseEnter?.(e);
      show(e.currentTarget, TIP_DELAY_MS);
    },
    onMouseLeave: (e: MouseEvent<HTMLElement>) => {
      p.onMouseLeave?.(e);
      hide();
    },
    onFocus: (e: FocusEvent<HTMLElement>) => {
      p.onFocus?.(e);
      // Shown at once for the keyboard; a click's focus leaves it to the pointer.
      if (focusVisible(e.currentTarget)) show(e.currentTarget, 0);
    },
    onBlur: (e: FocusEvent<HTMLElement>) => {
      p.onBlur?.(e);
      hide();
    },
    onClick: (e: MouseEvent<HTMLElement>) => {
      p.onClick?.(e);
      hide();
    },
    "aria-describedby": anchor ? id : p["aria-describedby"],
  });
  if (!text) return children;
  return (
    <>
      {child}
      {anchor &&
        createPortal(
          <div
            id={id}
            ref={box}
            role="tooltip"
            style={{ left: pos?.left ?? 0, top: pos?.top ?? 0, visibility: pos ? "visible" : "hidden", maxWidth: `calc(100vw - ${2 * TIP_MARGIN}px)` }}
            className="pointer-events-none fixed z-50 w-max rounded bg-gray-800 px-2 py-1 text-[10px] leading-snug break-words text-white shadow-md"
          >
            {text}
          </div>,
          document.body,
        )}
    </>
  );
}
