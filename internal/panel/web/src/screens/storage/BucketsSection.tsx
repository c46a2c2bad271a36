import { useStore } from "../../store";
import { BucketDetail } from "./BucketDetail";
import { BucketsList } from "./BucketsList";

export function BucketsSection() {
  const store = useStore();
  if (store.opened) return <BucketDetail key={store.opened} id={store.opened} />;
  return <BucketsList />;
}
