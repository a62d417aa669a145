// What a view does about a failed command, decided by its kind (never by its words): a
// store another holder has locked is read again once, and the sentence a view says tells
// what the user can do about a full disk, a refusal or a busy store.
import { errorKind, errorText } from './bridge';

// How long a read waits before its one more try after a busy failure.
export const BUSY_RETRY_MS = 400;

// The failure's text, followed by what the user can do about its kind.
export function failureSentence(err: unknown): string {
  const text = errorText(err);
  switch (errorKind(err)) {
    case 'no_space': return `${text}（存储空间已用完，清理出空间后重试）`;
    case 'refused': return `${text}（请按提示修正后重试）`;
    case 'busy': return `${text}（正在被使用，请过会重试）`;
    default: return text;
  }
}

// Runs `work`, a command that only reads; when it fails because another holder has the
// store, it runs once more after a moment. A second failure is the caller's.
export async function readRetryingBusy<T>(work: () => Promise<T>): Promise<T> {
  try {
    return await work();
  } catch (err) {
    if (errorKind(err) !== 'busy') throw err;
    await new Promise((resolve) => setTimeout(resolve, BUSY_RETRY_MS));
    return work();
  }
}
