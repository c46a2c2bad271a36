-- A deployment keeps the sizing it was booted with, so that later changes of
-- the app's sizing show up as drift instead of rewriting history.
ALTER TABLE deployments ADD COLUMN IF NOT EXISTS memory_mib INT;

ALTER TABLE deployments ADD COLUMN IF NOT EXISTS vcpus INT;

UPDATE deployments d
   SET memory_mib = a.memory_mib, vcpus = a.vcpus
  FROM apps a
 WHERE a.id = d.app_id
   AND (d.memory_mib IS NULL OR d.vcpus IS NULL);
