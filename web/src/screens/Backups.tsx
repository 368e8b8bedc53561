import { useState } from 'react';
import { Alert, Button, Card, Table } from 'react-bootstrap';
import { Link } from 'react-router';
import { api, call, type Schemas } from '../api/client';
import { useAction, useLoad, useVisibleInterval } from '../lib/hooks';
import { absTime, ageSeconds, label, plural, size } from '../lib/format';
import { Busy, Failure, ListState, Peek, Rel, StatusBadge } from '../components/ui';
import { BackupNow, drillSummary } from './tenant/BackupsCard';
import { noBackupNow } from './tenant/running';

type Item = Schemas['BackupOverviewItem'];

const backupStale = 129_600;
const restoreStale = 691_200;

export function drillBanner(slug: string, ack: Schemas['RestoreDrillAck']) {
  if (ack.status === 'queued') return `Restore test of ${slug} queued.`;
  if (ack.status === 'running') {
    return `A restore test is already running${ack.detail ? ` (${ack.detail})` : ''}.`;
  }
  return `Restore test unavailable${ack.detail ? `: ${ack.detail}` : ''}.`;
}

// The last backup cell: the latest attempt's status at its own time (its
// end, or its start while it runs) and, when that attempt is not ok, the
// time of the last good backup beside it. Staleness is judged on the last
// good backup, absent counting as stale.
export function lastBackupCell(it: Item, now: number = Date.now()) {
  const b = it.lastBackup;
  if (!b) return null;
  return {
    status: b.status,
    at: b.finishedAt ?? b.startedAt,
    ok: b.status === 'ok',
    lastOkAt: it.lastOkAt ?? null,
    stale: ageSeconds(it.lastOkAt, now) > backupStale,
  };
}

function OverviewRow({ it, drills, onBanner, onFailed, onDone }: {
  it: Item;
  drills: boolean;
  onBanner: (t: string) => void;
  onFailed: (t: string) => void;
  onDone: () => void;
}) {
  const { busy, run: start } = useAction<'backup' | 'drill'>({ onError: onFailed, onSettled: onDone });
  const params = { params: { path: { tenantId: it.tenantId } } };
  const run = (what: 'backup' | 'drill') =>
    start(what, async () => {
      if (what === 'backup') {
        await call(api.POST('/v1/tenants/{tenantId}/backups', params));
        onBanner(`Backup of ${it.slug} started.`);
      } else {
        const ack = await call(api.POST('/v1/tenants/{tenantId}/restore-drills', params));
        onBanner(drillBanner(it.slug, ack));
      }
    });
  const b = it.lastBackup;
  const cell = lastBackupCell(it);
  const d = it.lastDrill;
  // Every tenant listed is active: only its deployment's recorded stop can
  // keep a backup or a restore drill from working.
  const noBackup = noBackupNow('active', it.deploymentStopped);
  return (
    <tr>
      <td>
        <Peek rows={[
          ['Slug', it.slug, { mono: true }],
          ['Policy', label(it.policy)],
          ['Tenant id', it.tenantId, { mono: true }],
        ]}>
          <Link to={`/tenants/${it.tenantId}`}>{it.displayName || it.slug}</Link>
        </Peek>
      </td>
      <td>
        {b && cell ? (
          <Peek rows={[
            ['Kind', label(b.kind)],
            ['Started', absTime(b.startedAt)],
            ['Finished', absTime(b.finishedAt)],
            ['Size', size(b.sizeBytes)],
            ['Snapshot', b.snapshotRef, { mono: true }],
          ]}>
            <StatusBadge value={cell.status} />{' '}
            <Rel at={cell.at} className={cell.ok && cell.stale ? 'text-warning' : ''} />
            {!cell.ok && (
              <span className={cell.stale ? 'text-warning' : ''}>
                {' · '}
                {cell.lastOkAt === null ? 'never OK' : <>last OK <Rel at={cell.lastOkAt} /></>}
              </span>
            )}
          </Peek>
        ) : (
          'never'
        )}
      </td>
      <td>{size(it.lastOkSizeBytes)}</td>
      <td>
        <Rel at={it.restoreTestedAt}
          className={ageSeconds(it.restoreTestedAt) > restoreStale ? 'text-warning' : ''} />
      </td>
      <td>
        {d ? (
          <Peek rows={[
            ['Kind', label(d.kind)],
            ['Host', d.node ?? '—'],
            ['Started', absTime(d.startedAt)],
            ['Finished', absTime(d.finishedAt)],
            ['Endpoints equal', `${d.endpointsEqual ?? 0} of ${d.endpointsTotal ?? 0}`],
            ['Discounted', String(d.endpointsDiscounted ?? 0)],
            ['Error', d.error ?? '—'],
          ]}>
            {drillSummary(d)}
          </Peek>
        ) : (
          'never'
        )}
      </td>
      <td className="text-end">
        <span className="d-inline-flex gap-2">
          <BackupNow noBackup={noBackup} busy={busy === 'backup'}
            disabled={busy !== null} onClick={() => run('backup')}>
            Back up
          </BackupNow>
          {/* A restore drill compares the restored copy with the running
              tenant, so it is offered where a backup is. */}
          {noBackup === null && (
            <Button size="sm" variant="outline-primary" disabled={busy !== null || !drills}
              onClick={() => run('drill')}>
              <Busy on={busy === 'drill'}>Test restore</Busy>
            </Button>
          )}
        </span>
      </td>
    </tr>
  );
}

export function Backups() {
  const overview = useLoad(() => call(api.GET('/v1/backups')));
  useVisibleInterval(() => void overview.reload(), 30_000);
  const [banner, setBanner] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const o = overview.data;
  const untested = o ? o.items.filter((i) => ageSeconds(i.restoreTestedAt) > restoreStale).length : 0;
  const drills = o
    ? o.drillsEnabled
      ? `drills on ${o.scratchNode ?? ''}${o.drillHour != null ? ` at ${String(o.drillHour).padStart(2, '0')}:00` : ''}`
      : 'drills off'
    : '';
  return (
    <>
      <div className="d-flex align-items-start mb-3">
        <div>
          <h1 className="h4 mb-0">Backups</h1>
          {o && (
            <div className="text-secondary">
              {plural(o.items.length, 'active deployment')}
              {untested > 0 && ` · ${untested} without a recent tested restore`} · {drills}
            </div>
          )}
        </div>
        <Button size="sm" variant="outline-secondary" className="ms-auto"
          disabled={overview.loading} onClick={() => void overview.reload()}>
          Refresh
        </Button>
      </div>
      {banner && (
        <Alert variant="success" dismissible onClose={() => setBanner(null)}>
          {banner}
        </Alert>
      )}
      <Failure text={failure} />
      <Card>
        <Card.Header>Backup and restore state</Card.Header>
        <Card.Body>
          <p className="text-secondary small" data-testid="backups-scope">
            Active deployments. A suspended or archived tenant is backed up no more; the
            backups it has stay, on its own page.
          </p>
          <ListState items={o?.items} error={overview.error} what="backed-up active deployments">
            {(items) => (
              <Table size="sm" className="table-compact mb-0" hover>
                <thead>
                  <tr>
                    <th>Deployment</th><th>Last backup</th><th>Size</th><th>Restore tested</th>
                    <th>Last drill</th><th />
                  </tr>
                </thead>
                <tbody>
                  {items.map((it) => (
                    <OverviewRow key={it.tenantId} it={it} drills={o!.drillsEnabled}
                      onBanner={(t) => { setFailure(null); setBanner(t); }}
                      onFailed={setFailure} onDone={() => void overview.reload()} />
                  ))}
                </tbody>
              </Table>
            )}
          </ListState>
        </Card.Body>
      </Card>
    </>
  );
}
