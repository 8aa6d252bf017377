import { NavLink } from "react-router-dom";
import {
  AggregationIcon,
  BlobsIcon,
  CollectionsIcon,
  DashboardIcon,
  DatabaseIcon,
  DesignerIcon,
  IndexesIcon,
  MarrowIcon,
  MonitorIcon,
  QueryIcon,
} from "../components/Icons";

const LINKS = [
  { to: "/dashboard", label: "Dashboard", Icon: DashboardIcon },
  { to: "/collections", label: "Collections", Icon: CollectionsIcon },
  { to: "/query", label: "Query", Icon: QueryIcon },
  { to: "/sql", label: "SQL", Icon: DatabaseIcon },
  { to: "/designer", label: "Query Designer", Icon: DesignerIcon },
  { to: "/marrow", label: "Marrow", Icon: MarrowIcon },
  { to: "/indexes", label: "Indexes", Icon: IndexesIcon },
  { to: "/blobs", label: "Blobs", Icon: BlobsIcon },
  { to: "/aggregation", label: "Aggregation", Icon: AggregationIcon },
  { to: "/monitor", label: "Monitor", Icon: MonitorIcon },
];

export function Sidebar() {
  return (
    <nav className="sidebar">
      <div className="sidebar-title">Halden</div>
      {LINKS.map(({ to, label, Icon }) => (
        <NavLink key={to} to={to} className={({ isActive }) => (isActive ? "nav-link active" : "nav-link")}>
          <Icon />
          <span>{label}</span>
        </NavLink>
      ))}
    </nav>
  );
}
