import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { inDesktopWindow, installEventDispatcher } from "./api";
import { adoptToken } from "./api/bridge";
import { App } from "./App";
import "./styles.css";

// The desktop window starts at /index.html; the interface's routes start at "/".
if (window.location.pathname === "/index.html") {
  window.history.replaceState(null, "", "/" + window.location.search + window.location.hash);
}
installEventDispatcher();
if (!inDesktopWindow()) adoptToken();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
