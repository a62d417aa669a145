// Records of the command contract whose views are not built yet. Each is `unknown` until
// its view gives it a shape, so code that uses one must first check what it got.
export type WorkUsage = unknown;
export type VoiceStateSnapshot = unknown;
