import { BrowserRouter, Route, Routes } from "react-router-dom";
import { AppLayout } from "./layout/AppLayout";
import { RequireConnection } from "./layout/RequireConnection";
import { DatabaseProvider } from "./providers/DatabaseProvider";
import { FontScaleProvider } from "./providers/FontScaleProvider";
import { SqlSessionProvider } from "./providers/SqlSessionProvider";
import { StatusProvider } from "./providers/StatusProvider";
import { ThemeProvider } from "./providers/ThemeProvider";
import { ToastProvider } from "./providers/ToastProvider";
import { AggregationView } from "./views/AggregationView/AggregationView";
import { BlobsView } from "./views/BlobsView/BlobsView";
import { CollectionsView } from "./views/CollectionsView/CollectionsView";
import { ConnectionScreen } from "./views/ConnectionScreen/ConnectionScreen";
import { DashboardView } from "./views/DashboardView/DashboardView";
import { IndexesView } from "./views/IndexesView/IndexesView";
import { MarrowView } from "./views/MarrowView/MarrowView";
import { MonitorView } from "./views/MonitorView/MonitorView";
import { QueryConsoleView } from "./views/QueryConsoleView/QueryConsoleView";
import { ConsoleSessionProvider } from "./views/QueryConsoleView/consoleSession";
import { QueryDesigner } from "./views/QueryDesigner/QueryDesigner";
import { SqlWorkbench } from "./views/SqlWorkbench/SqlWorkbench";

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<ConnectionScreen />} />
      <Route
        element={
          <RequireConnection>
            {/* The query console's run and reply outlive the view, while connected. */}
            <ConsoleSessionProvider>
              <AppLayout />
            </ConsoleSessionProvider>
          </RequireConnection>
        }
      >
        <Route path="/dashboard" element={<DashboardView />} />
        <Route path="/collections" element={<CollectionsView />} />
        <Route path="/query" element={<QueryConsoleView />} />
        <Route path="/marrow" element={<MarrowView />} />
        <Route path="/indexes" element={<IndexesView />} />
        <Route path="/blobs" element={<BlobsView />} />
        <Route path="/aggregation" element={<AggregationView />} />
        <Route path="/monitor" element={<MonitorView />} />
        <Route path="/sql" element={<SqlWorkbench />} />
        <Route path="/designer" element={<QueryDesigner />} />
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
