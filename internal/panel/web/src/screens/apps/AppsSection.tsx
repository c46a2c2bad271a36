import { useStore } from "../../store";
import { AppDetail } from "./AppDetail";
import { AppsList } from "./AppsList";

export function AppsSection() {
  const store = useStore();
  if (store.opened) return <AppDetail key={store.opened} id={store.opened} />;
  return <AppsList />;
}
