import type { ScreenProps } from "../../lib/session";

export function ClusterView({ id }: ScreenProps & { id: string }) {
  return <p>{id}</p>;
}
