-- NULL e-mails do not collide: tenants created without e-mail login coexist.
ALTER TABLE tenants ADD COLUMN IF NOT EXISTS email TEXT CONSTRAINT tenants_email_key UNIQUE;

ALTER TABLE tenants ADD COLUMN IF NOT EXISTS password_hash TEXT;
