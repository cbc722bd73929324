import { defineConfig } from 'vitest/config';

// The page flow in Chromium: one browser at a time on a two-core machine, and the builds come first.
export default defineConfig({
  test: {
    include: ['tests/flow/**/*.test.ts'],
    environment: 'node',
    globalSetup: ['tests/flow/build.ts'],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 180_000,
  },
});
