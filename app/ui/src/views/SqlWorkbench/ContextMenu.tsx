import { useEffect, useRef } from "react";

export type MenuItem = { label: string; action: () => void; danger?: boolean } | "separator";

export interface MenuState {
  x: number;
  y: number;
  items: MenuItem[];
}

/** Where a menu opens: at the mouse, moved left so that it starts at most 200
 *  pixels before the window's right edge and up so that its bottom (30 pixels
 *  an item, plus 10) stays inside the window. */
export function menuPosition(x: number, y: number, items: number, width: number, height: number) {
  return { left: Math.max(0, Math.min(x, width - 200)), top: Math.max(0, Math.min(y, height - (30 * items + 10))) };
}

export function ContextMenu({ menu, onClose }: { menu: MenuState; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const down = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("mousedown", down);
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("mousedown", down);
      window.removeEventListener("keydown", key);
    };
  }, [onClose]);
  const pos = menuPosition(menu.x, menu.y, menu.items.length, window.innerWidth, window.innerHeight);
  return (
    <div className="context-menu" role="menu" ref={box} style={pos}>
      {menu.items.map((item, i) =>
        item === "separator" ? (
          <div key={i} className="menu-separator" />
        ) : (
          <button
            key={i}
            role="menuitem"
            className={`menu-item${item.danger ? " danger" : ""}`}
            onClick={() => {
              onClose();
              item.action();
            }}
          >
            {item.label}
          </button>
        ),
      )}
    </div>
  );
}
