import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installEventDispatcher } from "./api";
import { adoptToken } from "./api/bridge";
import { App } from "./App";
import "./styles.css";

installEventDispatcher();
if (!window.webkit?.messageHandlers?.halden) adoptToken();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
