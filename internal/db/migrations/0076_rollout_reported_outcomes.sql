-- Agents' reports of update_component tasks now land in their rollout's
-- progress (done or failed), and an advance waits for every issued host to
-- report. Rollouts still open when this arrives carry the outcomes their
-- hosts reported before it, so they can finish instead of waiting for
-- reports that already came. A host's latest finished task decides its
-- list, as a live report would.
WITH latest AS (
  SELECT DISTINCT ON (t.rollout_id, t.node_id) t.rollout_id, t.node_id::text AS host, t.status
  FROM tasks t
  WHERE t.type = 'update_component' AND t.rollout_id IS NOT NULL AND t.status IN ('succeeded', 'failed')
  ORDER BY t.rollout_id, t.node_id, t.finished_at DESC NULLS LAST, t.created_at DESC
), outcomes AS (
  SELECT rollout_id,
         array_agg(host) AS hosts,
         COALESCE(jsonb_agg(host) FILTER (WHERE status = 'succeeded'), '[]') AS done,
         COALESCE(jsonb_agg(host) FILTER (WHERE status = 'failed'), '[]') AS failed
  FROM latest GROUP BY rollout_id
)
UPDATE rollouts r SET progress = r.progress || jsonb_build_object(
    'done', (CASE WHEN jsonb_typeof(r.progress->'done') = 'array' THEN r.progress->'done' ELSE '[]' END - o.hosts) || o.done,
    'failed', (CASE WHEN jsonb_typeof(r.progress->'failed') = 'array' THEN r.progress->'failed' ELSE '[]' END - o.hosts) || o.failed)
FROM outcomes o
WHERE o.rollout_id = r.id AND jsonb_typeof(r.progress) = 'object'
  AND r.state NOT IN ('succeeded', 'cancelled', 'rolled_back');
