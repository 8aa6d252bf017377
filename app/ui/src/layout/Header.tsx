import { useNavigate } from "react-router-dom";
import { disconnect } from "../api";
import { useFontScale } from "../providers/FontScaleProvider";
import { useStatus } from "../providers/StatusProvider";
import { useTheme } from "../providers/ThemeProvider";
import { DatabaseSelector } from "./DatabaseSelector";

export function Header() {
  const { status } = useStatus();
  const { theme, toggle } = useTheme();
  const { scale, inc, dec, reset } = useFontScale();
  const navigate = useNavigate();

  // The connection is closed at once, before the request is sent: every
  // view of it is then refused, whatever the application answers.
  const onDisconnect = () => {
    void disconnect().catch(() => {});
    navigate("/");
  };

  return (
    <header className="header">
      <div className="header-left">
        {status.connected ? (
          <>
            <span className="badge badge-success">
              <span className="dot" />
              {status.mode === "embedded" ? "Embedded" : "Client"}
            </span>
            <span className="header-detail">{status.detail}</span>
          </>
        ) : (
          <span className="badge badge-muted">
            <span className="dot" />
            Disconnected
          </span>
        )}
      </div>
      <div className="header-right">
        {status.connected && <DatabaseSelector />}
        <div className="font-size-control" title="Font size (Ctrl+ / Ctrl- / Ctrl0)">
          <button className="btn btn-small" aria-label="Smaller" onClick={dec}>
            A−
          </button>
          <button className="btn btn-small btn-ghost" title="Reset to 100%" onClick={reset}>
            {Math.round(scale * 100)}%
          </button>
          <button className="btn btn-small" aria-label="Larger" onClick={inc}>
            A+
          </button>
        </div>
        <button className="btn btn-small" onClick={toggle}>
          {theme === "dark" ? "Light" : "Dark"}
        </button>
        {status.connected && (
          <button className="btn btn-small" onClick={onDisconnect}>
            Disconnect
          </button>
        )}
      </div>
    </header>
  );
}
