-- Routes no longer name their certificate.

-- +up
ALTER TABLE tenant_route DROP COLUMN cert_name;

-- +down
ALTER TABLE tenant_route ADD COLUMN cert_name TEXT;
