import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { readText, writeText } from "./storage";

export const THEME_KEY = "halden-theme";

interface ThemeValue {
  theme: string;
  toggle: () => void;
}

const ThemeContext = createContext<ThemeValue>({ theme: "dark", toggle: () => {} });

/** The colour theme: the html attribute "data-theme" chooses the style
 *  sheet's variables. A stored value other than "dark" or "light" is applied
 *  as it is; toggling turns anything but "dark" into "dark". */
export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setTheme] = useState(() => readText(THEME_KEY) ?? "dark");
  useEffect(() => {
    document.documentElement.setAttribute("data-theme", theme);
    writeText(THEME_KEY, theme);
  }, [theme]);
  const toggle = useCallback(() => setTheme((t) => (t === "dark" ? "light" : "dark")), []);
  const value = useMemo(() => ({ theme, toggle }), [theme, toggle]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export const useTheme = () => useContext(ThemeContext);
