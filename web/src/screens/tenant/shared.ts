// Path parameters of the operations on one tenant.
export function path(tenantId: string) {
  return { params: { path: { tenantId } } };
}
