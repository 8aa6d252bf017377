import { BrowserRouter, Route, Routes } from "react-router-dom";
import { AppLayout } from "./layout/AppLayout";
import { RequireConnection } from "./layout/RequireConnection";
import { DatabaseProvider } from "./providers/DatabaseProvider";
import { FontScaleProvider } from "./providers/FontScaleProvider";
import { SqlSessionProvider } from "./providers/SqlSessionProvider";
import { StatusProvider } from "./providers/StatusProvider";
import { ThemeProvider } from "./providers/ThemeProvider";
import { ToastProvider } from "./providers/ToastProvider";
import { CollectionsView } from "./views/CollectionsView/CollectionsView";
import { ConnectionScreen } from "./views/ConnectionScreen/ConnectionScreen";
import { DashboardView } from "./views/DashboardView/DashboardView";
import { Placeholder } from "./views/Placeholder/Placeholder";

/** The views that later work fills in; until then each shows a placeholder. */
const PLACEHOLDERS: [string, string][] = [
  ["/query", "Query"],
  ["/sql", "SQL"],
  ["/designer", "Query Designer"],
  ["/marrow", "Marrow"],
  ["/indexes", "Indexes"],
  ["/blobs", "Blobs"],
  ["/aggregation", "Aggregation"],
  ["/monitor", "Monitor"],
];

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<ConnectionScreen />} />
      <Route
        element={
          <RequireConnection>
            <AppLayout />
          </RequireConnection>
        }
      >
        <Route path="/dashboard" element={<DashboardView />} />
        <Route path="/collections" element={<CollectionsView />} />
        {PLACEHOLDERS.map(([path, title]) => (
          <Route key={path} path={path} element={<Placeholder title={title} />} />
        ))}
      </Route>
    </Routes>
  );
}

export function Providers({ children }: { children: React.ReactNode }) {
  return (
    <ThemeProvider>
      <FontScaleProvider>
        <StatusProvider>
          <DatabaseProvider>
            <ToastProvider>
              <SqlSessionProvider>{children}</SqlSessionProvider>
            </ToastProvider>
          </DatabaseProvider>
        </StatusProvider>
      </FontScaleProvider>
    </ThemeProvider>
  );
}

export function App() {
  return (
    <Providers>
      <BrowserRouter>
        <AppRoutes />
      </BrowserRouter>
    </Providers>
  );
}
