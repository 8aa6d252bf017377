import { allExpanded, darkStyles, defaultStyles, JsonView as TreeView } from "react-json-view-lite";
import "react-json-view-lite/dist/index.css";
import { useTheme } from "../providers/ThemeProvider";

// The library's own styles, on the interface's panel colour instead of the
// library's backgrounds.
const DARK = { ...darkStyles, container: "json-view-tree" };
const LIGHT = { ...defaultStyles, container: "json-view-tree" };

/** A JSON tree with every node expanded. */
export function JsonView({ data }: { data: unknown }) {
  const { theme } = useTheme();
  const tree = typeof data === "object" && data !== null ? data : { value: data };
  return (
    <div className="json-view">
      <TreeView data={tree as object} shouldExpandNode={allExpanded} style={theme === "dark" ? DARK : LIGHT} />
    </div>
  );
}
