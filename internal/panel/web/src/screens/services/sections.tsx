import { useState } from "react";
import { useStore } from "../../store";
import { CacheDetail } from "./CacheDetail";
import { DatabaseDetail } from "./DatabaseDetail";
import { ServiceList, type ServiceKind } from "./ServiceList";

function ServiceSection({ kind }: { kind: ServiceKind }) {
  const store = useStore();
  const [oneTime, setOneTime] = useState("");
  if (store.opened) return kind === "databases" ? <DatabaseDetail key={store.opened} id={store.opened} /> : <CacheDetail key={store.opened} id={store.opened} />;
  return <ServiceList kind={kind} oneTime={oneTime} setOneTime={setOneTime} />;
}

export function DatabasesSection() {
  return <ServiceSection kind="databases" />;
}

export function CachesSection() {
  return <ServiceSection kind="caches" />;
}
