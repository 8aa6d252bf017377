import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { readText, writeText } from "./storage";

export const FONT_SCALE_KEY = "halden-font-scale";
export const MIN_SCALE = 0.7;
export const MAX_SCALE = 1.8;

/** To the nearest hundredth (halves upward), then held within 0.7 to 1.8, so
 *  steps of 0.1 always land on values with at most two decimals. */
export function normalizeScale(value: number): number {
  if (!Number.isFinite(value)) return 1;
  const rounded = Math.floor(value * 100 + 0.5 + 1e-9) / 100;
  return Math.min(MAX_SCALE, Math.max(MIN_SCALE, rounded));
}

export function readStoredScale(text: string | null): number {
  const value = text === null || text.trim() === "" ? 1 : Number(text);
  return Number.isFinite(value) ? normalizeScale(value) : 1;
}

interface FontScaleValue {
  scale: number;
  inc: () => void;
  dec: () => void;
  reset: () => void;
}

const FontScaleContext = createContext<FontScaleValue>({ scale: 1, inc: () => {}, dec: () => {}, reset: () => {} });

/** The interface's font scale: the html font size is 16 px times the scale
 *  and `--font-scale` carries it to the style sheet; Ctrl/Cmd with "=" or
 *  "+", "-" and "0" step it up, down and back to 1. */
export function FontScaleProvider({ children }: { children: ReactNode }) {
  const [scale, setScale] = useState(() => readStoredScale(readText(FONT_SCALE_KEY)));
  useEffect(() => {
    const html = document.documentElement;
    html.style.removeProperty("zoom");
    html.style.fontSize = `${16 * scale}px`;
    html.style.setProperty("--font-scale", String(scale));
    writeText(FONT_SCALE_KEY, String(scale));
  }, [scale]);

  const inc = useCallback(() => setScale((s) => normalizeScale(s + 0.1)), []);
  const dec = useCallback(() => setScale((s) => normalizeScale(s - 0.1)), []);
  const reset = useCallback(() => setScale(1), []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!e.metaKey && !e.ctrlKey) return;
      const action = e.key === "=" || e.key === "+" ? inc : e.key === "-" ? dec : e.key === "0" ? reset : null;
      if (action) {
        e.preventDefault();
        action();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [inc, dec, reset]);

  const value = useMemo(() => ({ scale, inc, dec, reset }), [scale, inc, dec, reset]);
  return <FontScaleContext.Provider value={value}>{children}</FontScaleContext.Provider>;
}

export const useFontScale = () => useContext(FontScaleContext);
