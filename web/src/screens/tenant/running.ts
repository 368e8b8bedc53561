// What is true of a tenant that does not run on purpose, as the reconciler
// and the edge judge it, or null when it is meant to run and be served.
// A suspended or archived tenant is not to run: a pass records its
// deployment stopped and stops its units, and the edge serves none of its
// routes from its next sync after the suspension or archival. An active
// tenant whose deployment a pass recorded stopped is started again by the
// next pass; the edge serves no tenant whose deployment is recorded stopped.
export type NotRunning = {
  // The deployment card's note.
  deployment: string;
  // Why the edge serves none of the tenant's routes.
  routes: string;
};

export function notRunning(tenantState: string, actualState: string | null | undefined): NotRunning | null {
  const stopped = actualState === 'stopped';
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
