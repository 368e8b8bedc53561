import { Badge } from 'react-bootstrap';
import { Link, useParams } from 'react-router';
import { api, call, notFoundText } from '../api/client';
import { useLoad } from '../lib/hooks';
import { absTime, label } from '../lib/format';
import { NotFound } from '../components/NotFound';
import { Failure, Peek, StatusBadge } from '../components/ui';
import { BackupsCard } from './tenant/BackupsCard';
import { DeleteControl } from './tenant/DeleteControl';
import { DeploymentCard } from './tenant/DeploymentCard';
import { MailCard } from './tenant/MailCard';
import { RoutesCard } from './tenant/RoutesCard';
import { noBackupNow, notRunning } from './tenant/running';
import { path } from './tenant/shared';

// A read whose failure counts as no data.
async function maybe<T>(p: Promise<T>): Promise<T | undefined> {
  try {
    return await p;
  } catch {
    return undefined;
  }
}

// A tenant that is not there (deleted meanwhile) reads as gone, with the
// API's text; any other failure of its read shows instead of the screen.
async function readAll(id: string) {
  let tenant;
  try {
    tenant = await call(api.GET('/v1/tenants/{tenantId}', path(id)));
  } catch (e) {
    const gone = notFoundText(e);
    if (gone === null) throw e;
    return { gone };
  }
  const [deployment, routes, info, backups, drills] = await Promise.all([
    maybe(call(api.GET('/v1/tenants/{tenantId}/deployment', path(id)))),
    maybe(call(api.GET('/v1/tenants/{tenantId}/routes', path(id)))),
    maybe(call(api.GET('/v1/control-plane'))),
    maybe(call(api.GET('/v1/tenants/{tenantId}/backups', path(id)))),
    maybe(call(api.GET('/v1/tenants/{tenantId}/restore-drills', path(id)))),
  ]);
  const mail = await maybe(call(api.GET('/v1/tenants/{tenantId}/mail', path(id))));
  return { gone: null, tenant, deployment, routes, info, backups, drills, mail };
}

export function TenantScreen() {
  const { id = '' } = useParams();
  const all = useLoad(() => readAll(id), [id]);
  if (all.error) return <Failure text={all.error} />;
  const d = all.data;
  if (d === undefined) return <p className="text-secondary">Loading…</p>;
  if (d.gone !== null) return <NotFound detail={d.gone} />;
  const t = d.tenant;
  if (!t) return <p className="text-secondary">No deployment.</p>;
  const reload = () => void all.reload();
  return (
    <>
      <Link to="/tenants">← Deployments</Link>
      <div className="d-flex align-items-start my-2">
        <div>
          <h1 className="h4 mb-0">{t.displayName || t.slug}</h1>
          <div className="text-secondary d-flex gap-2 flex-wrap">
            <Peek rows={[
              ['Tenant id', t.id, { mono: true, copy: t.id }],
              ['Tunnel address', t.tunnelIp ?? '—', { mono: true }],
              ['Peer key', t.wgPublicKey ?? '—', { mono: true }],
              ['Version', t.reportedVersion ?? '—'],
              ['Created', absTime(t.createdAt)],
              ['Updated', absTime(t.updatedAt)],
            ]}>
              <span className="font-monospace">{t.slug}</span>
            </Peek>
            {t.branch && <span>{t.branch}</span>}
            <span>{label(t.hostingKind)}</span>
            {t.hostingKind === 'self_host' && (
              <a href={`/v1/tenants/${t.id}/install`} download="config.ini">config.ini</a>
            )}
          </div>
        </div>
        <div className="ms-auto d-flex gap-2">
          {t.kind === 'preview' && <Badge bg="secondary">Preview</Badge>}
          {t.kind === 'snapshot' && <Badge bg="primary">Backup instance</Badge>}
          <StatusBadge value={t.state} />
        </div>
      </div>
      {d.deployment && (
        <DeploymentCard d={d.deployment} tenantState={t.state} kind={t.kind}
          onChanged={reload} />
      )}
      {d.info?.canDeleteDeployments && (
        <div className="mb-3">
          <DeleteControl t={t} />
        </div>
      )}
      <RoutesCard routes={d.routes?.items ?? []}
        notServed={notRunning(t.state, d.deployment?.actualState, t.kind)?.routes ?? null} />
      <MailCard key={d.mail?.updatedAt ?? 'none'} tenantId={t.id} mail={d.mail} onChanged={reload} />
      <BackupsCard
        tenantId={t.id}
        backups={d.backups?.items ?? []}
        drills={d.drills?.items ?? []}
        noBackup={noBackupNow(t.state, d.deployment?.actualState === 'stopped')}
        onChanged={reload}
      />
    </>
  );
}
