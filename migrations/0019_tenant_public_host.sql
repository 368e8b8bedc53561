-- A tenant's own public host, and the certificate a route is served with.

-- +up
ALTER TABLE tenant ADD COLUMN public_host TEXT;
ALTER TABLE tenant_route ADD COLUMN cert_name TEXT;

-- +down
ALTER TABLE tenant_route DROP COLUMN cert_name;
ALTER TABLE tenant DROP COLUMN public_host;
