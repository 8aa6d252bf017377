import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { inDesktopWindow, setWindowTheme } from "../api";
import { readText, writeText } from "./storage";

export const THEME_KEY = "halden-theme";

interface ThemeValue {
  theme: string;
  toggle: () => void;
}

const ThemeContext = createContext<ThemeValue>({ theme: "dark", toggle: () => {} });

/** The colour theme: the html attribute "data-theme" chooses the style
 *  sheet's variables. A stored value other than "dark" or "light" is applied
 *  as it is (the style sheet draws it dark); toggling turns anything but
 *  "dark" into "dark". Inside the desktop window the shell is told too, for
 *  what GTK draws itself; a failure there changes nothing on the page. */
export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setTheme] = useState(() => readText(THEME_KEY) ?? "dark");
  useEffect(() => {
    document.documentElement.setAttribute("data-theme", theme);
    writeText(THEME_KEY, theme);
    if (inDesktopWindow()) setWindowTheme(theme !== "light").catch(() => {});
  }, [theme]);
  const toggle = useCallback(() => setTheme((t) => (t === "dark" ? "light" : "dark")), []);
  const value = useMemo(() => ({ theme, toggle }), [theme, toggle]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export const useTheme = () => useContext(ThemeContext);
