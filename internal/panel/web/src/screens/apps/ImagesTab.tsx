import { useState } from "react";
import { api, direct } from "../../lib/api";
import { formatTime } from "../../lib/rules";
import { Button, Card, Empty, Input } from "../../components/ui";
import { useStore } from "../../store";
import { useLoadedList } from "../../actions";
import type { DetailProps } from "./types";

type ImageEntry = { image: string; created_at: string };

export function ImagesTab({ app, refreshApp }: DetailProps) {
  const store = useStore();
  const [images, load] = useLoadedList<ImageEntry>(`/v1/apps/${app.id}/images`);
  const [limit, setLimit] = useState(3);
  const [ref, setRef] = useState("");

  const add = async () => {
    try {
      const answer = await api<{ max?: number; evicted?: string }>("POST", `/v1/apps/${app.id}/images`, { image: ref.trim() });
      const max = answer?.max ?? limit;
      setLimit(max);
      if (answer?.evicted) store.say(`Imagem antiga evictada (limite de ${max}): ${answer.evicted}`);
      setRef("");
      await load();
    } catch (e) {
      store.fail(e);
    }
  };

  const redeploy = async (image: string) => {
    if (!window.confirm(`Redeploy com a imagem ${image}?`)) return;
    try {
      await direct("POST", `/v1/apps/${app.id}/redeploy`, { image });
      await load();
      await refreshApp();
      store.say("Redeploy iniciado com a imagem selecionada");
    } catch (e) {
      store.fail(e);
    }
  };

  return (
    <div className="space-y-4">
      <Card>
        <div className="flex gap-2">
          <Input value={ref} onChange={(e) => setRef(e.target.value)} placeholder="registry/imagem:tag" />
          <Button disabled={!ref.trim() || images.length >= limit} onAction={add}>
            Adicionar
          </Button>
        </div>
        <p className="mt-2 text-xs text-slate-500">Guarda até {limit} imagens por app; adicionar apenas registra a imagem.</p>
      </Card>
      {images.length === 0 ? (
        <Empty>Nenhuma imagem registrada.</Empty>
      ) : (
        <Card className="divide-y divide-slate-100 p-0">
          {images.map((img) => (
            <div key={img.image} className="flex items-center justify-between gap-3 px-4 py-3 text-sm">
              <span className="truncate font-mono text-xs">{img.image}</span>
              {img.image === app.image ? (
                <span className="text-xs text-emerald-700">em uso (imagem atual)</span>
              ) : (
                <span className="flex items-center gap-3">
                  <span className="text-xs text-slate-500">{formatTime(img.created_at)}</span>
                  <Button variant="secondary" size="sm" onAction={() => redeploy(img.image)}>
                    Redeploy
                  </Button>
                </span>
              )}
            </div>
          ))}
        </Card>
      )}
    </div>
  );
}
