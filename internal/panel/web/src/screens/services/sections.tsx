import { useStore } from "../../store";
import { CacheDetail } from "./CacheDetail";
import { DatabaseDetail } from "./DatabaseDetail";
import { ServiceList } from "./ServiceList";

export function DatabasesSection() {
  const store = useStore();
  if (store.opened) return <DatabaseDetail key={store.opened} id={store.opened} />;
  return <ServiceList kind="databases" />;
}

export function CachesSection() {
  const store = useStore();
  if (store.opened) return <CacheDetail key={store.opened} id={store.opened} />;
  return <ServiceList kind="caches" />;
}
