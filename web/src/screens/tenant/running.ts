// What is true of a tenant that does not run on purpose, as the reconciler
// and the edge judge it, or null when it is meant to run and be served.
// A suspended or archived tenant is not to run: a pass records its
// deployment stopped and stops its units, and the edge serves none of its
// routes from its next sync after the suspension or archival. An archived
// preview or backup instance is not kept stopped but torn down: stopped,
// then removed with its data. An active tenant whose deployment a pass
// recorded stopped is started again by the next pass; the edge serves no
// tenant whose deployment is recorded stopped.
export type NotRunning = {
  // The deployment card's note.
  deployment: string;
  // Why the edge serves none of the tenant's routes.
  routes: string;
};

// The tenants torn down once archived, by kind, as the console names them.
const tornDown: Record<string, string> = { preview: 'preview', snapshot: 'backup instance' };

export function notRunning(
  tenantState: string,
  actualState: string | null | undefined,
  kind: string,
): NotRunning | null {
  const stopped = actualState === 'stopped';
  const teardown = tornDown[kind];
  if (tenantState === 'archived' && teardown) {
    return {
      deployment: `The ${teardown} is archived: its teardown stops it and removes it with its data.`,
      routes: `the ${teardown} is archived and torn down`,
    };
  }
  if (tenantState === 'suspended' || tenantState === 'archived') {
    return {
      deployment: stopped
        ? `Stopped: the tenant is ${tenantState}.`
        : `The tenant is ${tenantState}: the next reconcile pass stops it.`,
      routes: `the tenant is ${tenantState}`,
    };
  }
  if (!stopped) return null;
  if (tenantState === 'active') {
    return {
      deployment: 'Stopped: the tenant is active and waits to be started again by the next reconcile pass.',
      routes: 'the deployment is stopped until the next reconcile pass starts it again',
    };
  }
  return { deployment: 'Stopped.', routes: 'the deployment is stopped' };
}

// Why steerd would refuse a backup asked for now, or null where one can be
// taken: only an active tenant whose deployment is not recorded stopped is
// backed up on request, since anything else has no workload running to
// take it from.
export function noBackupNow(tenantState: string, deploymentStopped: boolean): string | null {
  if (tenantState !== 'active') return `the tenant is ${tenantState}`;
  if (deploymentStopped) {
    return 'its deployment is stopped until the next reconcile pass starts it again';
  }
  return null;
}
