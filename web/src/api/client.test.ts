import { describe, expect, test } from 'vitest';
import { ApiError, notFoundText } from './client';

// A screen whose subject is not there (a deleted deployment) shows the
// not-found screen with the API's text; every other failure stays a failure.
describe('not found', () => {
  test.each([
    [new ApiError(404, { title: 'Not found', detail: 'not found: tenant 7' }), 'not found: tenant 7'],
    [new ApiError(404, { title: 'Not found' }), 'Not found'],
    [new ApiError(404, '404 page not found'), 'Request failed'],
    [new ApiError(409, { title: 'Conflict', detail: 'not found' }), null],
    [new ApiError(500, { title: 'Internal error' }), null],
    [new Error('Failed to fetch'), null],
    ['not found', null],
  ])('%o reads %s', (e, want) => {
    expect(notFoundText(e)).toBe(want);
  });
});
