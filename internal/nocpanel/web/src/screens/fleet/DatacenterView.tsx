import type { ScreenProps } from "../../lib/session";

export function DatacenterView({ id }: ScreenProps & { id: string }) {
  return <p>{id}</p>;
}
