import { describe, expect, test } from 'vitest';
import type { Schemas } from '../api/client';
import { auditTarget } from './Audit';
import { drillBanner, lastBackupCell } from './Backups';
import { drillAckText } from './tenant/BackupsCard';
import { convergenceText, mismatchText } from './tenant/DeploymentCard';
import { noBackupNow, notRunning } from './tenant/running';

type Ack = Schemas['RestoreDrillAck'];

describe('convergence', () => {
  const dep = (over: Partial<Schemas['Deployment']>) =>
    ({
      desiredImage: 'r/v:1',
      actualImage: 'r/v:1',
      desiredState: 'running',
      actualState: 'running',
      ...over,
    }) as Schemas['Deployment'];
  test.each([
    [{}, true, true],
    [{ actualImage: null, desiredImage: '' }, true, true],
    [{ actualImage: null }, false, true],
    [{ actualState: 'error' }, true, false],
    [{ actualImage: 'r/v:0', actualState: 'stopped' }, false, false],
  ])('%o', (over, imageOk, stateOk) => {
    const m = mismatchText(dep(over));
    expect([m.imageOk, m.stateOk]).toEqual([imageOk, stateOk]);
  });
  test.each([
    [{ actualImage: 'x', actualState: 'x' }, 'Image and state differ from desired.'],
    [{ actualState: 'x' }, 'State differs from desired.'],
    [{ actualImage: 'x' }, 'Image differs from desired.'],
  ])('%o reads %s', (over, text) => {
    expect(mismatchText(dep(over)).text).toBe(text);
  });
  test.each([
    [{}, 'active', 'success', 'Converged.'],
    [{ actualImage: 'x' }, 'active', 'warning', 'Not converged. Image differs from desired.'],
    [{ actualState: 'stopped' }, 'suspended', 'secondary', 'Stopped: the tenant is suspended.'],
    [{ actualState: 'stopped' }, 'active', 'secondary',
      'Stopped: the tenant is active and waits to be started again by the next reconcile pass.'],
    [{}, 'archived', 'secondary', 'The tenant is archived: the next reconcile pass stops it.'],
  ])('%o of a tenant %s says %s %s', (over, state, tone, text) => {
    expect(convergenceText(dep(over), state, 'tenant')).toEqual({ tone, text });
  });
  test('an archived preview is torn down, not stopped by a pass', () => {
    expect(convergenceText(dep({}), 'archived', 'preview')).toEqual({
      tone: 'secondary',
      text: 'The preview is archived: its teardown stops it and removes it with its data.',
    });
  });
});

describe('a tenant that does not run on purpose', () => {
  const stops = (state: string) => ({
    deployment: `The tenant is ${state}: the next reconcile pass stops it.`,
    routes: `the tenant is ${state}`,
  });
  const stopped = (state: string) => ({
    deployment: `Stopped: the tenant is ${state}.`,
    routes: `the tenant is ${state}`,
  });
  const tornDown = (noun: string) => ({
    deployment: `The ${noun} is archived: its teardown stops it and removes it with its data.`,
    routes: `the ${noun} is archived and torn down`,
  });
  test.each([
    ['active', 'tenant', 'running', null],
    ['active', 'tenant', undefined, null],
    ['provisioning', 'tenant', 'error', null],
    ['active', 'preview', 'running', null],
    ['active', 'tenant', 'stopped', {
      deployment: 'Stopped: the tenant is active and waits to be started again by the next reconcile pass.',
      routes: 'the deployment is stopped until the next reconcile pass starts it again',
    }],
    ['suspended', 'tenant', 'stopped', stopped('suspended')],
    ['suspended', 'tenant', 'running', stops('suspended')],
    // A suspended preview or copy is stopped by a pass like any tenant.
    ['suspended', 'preview', 'running', stops('suspended')],
    ['suspended', 'snapshot', 'stopped', stopped('suspended')],
    ['archived', 'tenant', 'stopped', stopped('archived')],
    ['archived', 'tenant', undefined, stops('archived')],
    // Archived, a preview or a copy is torn down, running or stopped.
    ['archived', 'preview', 'running', tornDown('preview')],
    ['archived', 'preview', 'stopped', tornDown('preview')],
    ['archived', 'snapshot', 'running', tornDown('backup instance')],
    ['archived', 'snapshot', undefined, tornDown('backup instance')],
    ['failed', 'tenant', 'stopped', { deployment: 'Stopped.', routes: 'the deployment is stopped' }],
  ])('%s %s with its deployment %s', (tenant, kind, actual, want) => {
    expect(notRunning(tenant, actual, kind)).toEqual(want);
  });
});

describe('a backup on request', () => {
  test.each([
    ['active', false, null],
    ['active', true, 'its deployment is stopped until the next reconcile pass starts it again'],
    ['suspended', true, 'the tenant is suspended'],
    ['suspended', false, 'the tenant is suspended'],
    ['archived', true, 'the tenant is archived'],
    ['provisioning', false, 'the tenant is provisioning'],
    ['failed', false, 'the tenant is failed'],
  ])('of a tenant %s, its deployment recorded stopped: %s', (tenant, stopped, want) => {
    expect(noBackupNow(tenant, stopped)).toBe(want);
  });
});

describe('the last backup of the overview', () => {
  const now = Date.parse('2026-03-02T12:00:00Z');
  const backup = (status: string, startedAt: string, finishedAt: string | null) =>
    ({ status, startedAt, finishedAt }) as Schemas['Backup'];
  const item = (lastBackup: Schemas['Backup'] | undefined, lastOkAt: string | null) =>
    ({ lastBackup, lastOkAt }) as Schemas['BackupOverviewItem'];
  const okAt = '2026-03-02T03:00:00Z';
  test.each([
    ['none', item(undefined, null), null],
    ['an ok one is its own last good backup', item(backup('ok', '2026-03-02T02:50:00Z', okAt), okAt),
      { status: 'ok', at: okAt, ok: true, lastOkAt: okAt, stale: false }],
    ['a failed one after a good one shows its own time and the good one beside',
      item(backup('failed', '2026-03-02T11:00:00Z', '2026-03-02T11:01:00Z'), okAt),
      { status: 'failed', at: '2026-03-02T11:01:00Z', ok: false, lastOkAt: okAt, stale: false }],
    ['a running one, at its start, after a good one two days old',
      item(backup('running', '2026-03-02T11:59:00Z', null), '2026-02-28T11:00:00Z'),
      { status: 'running', at: '2026-03-02T11:59:00Z', ok: false, lastOkAt: '2026-02-28T11:00:00Z', stale: true }],
    ['a failed one with no good one ever',
      item(backup('failed', '2026-03-02T11:00:00Z', '2026-03-02T11:01:00Z'), null),
      { status: 'failed', at: '2026-03-02T11:01:00Z', ok: false, lastOkAt: null, stale: true }],
  ])('%s', (_, it, want) => {
    expect(lastBackupCell(it, now)).toEqual(want);
  });
});

describe('restore test answers', () => {
  const ack = (status: Ack['status'], detail: string | null = null) =>
    ({ status, detail, backupId: null }) as Ack;
  test.each([
    [ack('queued'), 'Restore test queued.', 'Restore test of acme queued.'],
    [ack('running'), 'Already running.', 'A restore test is already running.'],
    [ack('running', 'since 12:00'), 'Already running: since 12:00.',
      'A restore test is already running (since 12:00).'],
    [ack('unavailable'), 'Unavailable.', 'Restore test unavailable.'],
    [ack('unavailable', 'no scratch host'), 'Unavailable: no scratch host.',
      'Restore test unavailable: no scratch host.'],
  ])('%o', (a, onDeployment, banner) => {
    expect(drillAckText(a)).toBe(onDeployment);
    expect(drillBanner('acme', a)).toBe(banner);
  });
});

describe('audit targets', () => {
  const alive = 'a0000000-0000-4000-8000-000000000001';
  const preview = 'b0000000-0000-4000-8000-000000000002';
  const row = (action: string, targetId = preview, payload: string | null = null) =>
    ({ id: action, action, actor: 'alice', createdAt: '2026-01-01T00:00:00Z', payload,
      targetId, targetType: 'tenant' }) as Schemas['AuditEntry'];
  const listing = (total: number) =>
    ({ items: [{ id: alive, slug: 'acme', displayName: 'Acme' }], total }) as Schemas['TenantList'];
  const upsert = row('preview.upsert', preview, '{"slug":"feature-login","branch":"feature/login"}');
  const deletion = row('preview.delete', preview, '{"slug":"feature-login","state":"archived"}');
  test.each([
    ['a listed tenant links to its page', row('tenant.update', alive), [], listing(1),
      { kind: 'tenant', id: alive, name: 'Acme' }],
    ['a deleted preview the list no longer holds is gone, by its slug', upsert, [deletion],
      listing(60), { kind: 'gone', id: preview, name: 'feature-login' }],
    ['so is its deletion row itself', deletion, [upsert], listing(60),
      { kind: 'gone', id: preview, name: 'feature-login' }],
    ['a permanent deletion, with the list unread', row('tenant.update'),
      [row('tenant.deployment.delete')], undefined, { kind: 'gone', id: preview, name: preview }],
    ['a tenant missing from a whole list is gone without a deletion row', upsert, [], listing(1),
      { kind: 'gone', id: preview, name: 'feature-login' }],
    ['one missing from a page of a longer list may be on another page', upsert, [], listing(60),
      { kind: 'tenant', id: preview, name: 'Tenant' }],
    ['an unreadable payload names nothing', row('preview.delete', preview, 'not json'), [],
      listing(60), { kind: 'gone', id: preview, name: preview }],
    ['a target of another kind is its kind', { ...row('node.probe'), targetType: 'node' }, [],
      listing(1), { kind: 'other', name: 'Node' }],
  ])('%s', (_, e, others, tenants, want) => {
    expect(auditTarget(e, [e, ...others], tenants)).toEqual(want);
  });
  test('a deleted preview still listed (its row not yet erased) still links', () => {
    const listed = { items: [{ id: preview, slug: 'feature-login', displayName: '' }], total: 1 };
    expect(auditTarget(deletion, [deletion], listed as Schemas['TenantList'])).toEqual({
      kind: 'tenant', id: preview, name: 'feature-login',
    });
  });
});
