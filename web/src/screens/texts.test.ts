import { describe, expect, test } from 'vitest';
import type { Schemas } from '../api/client';
import { drillBanner } from './Backups';
import { drillAckText } from './tenant/BackupsCard';
import { convergenceText, mismatchText } from './tenant/DeploymentCard';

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
    [{}, 'success', 'Converged.'],
    [{ actualImage: 'x' }, 'warning', 'Not converged. Image differs from desired.'],
    [{ actualState: 'stopped' }, 'secondary', 'Stopped: the tenant is suspended or archived.'],
  ])('%o says %s %s', (over, tone, text) => {
    expect(convergenceText(dep(over))).toEqual({ tone, text });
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
