// Small helpers the sign-in and confirmation views share: the masked form of a mobile
// number, the name shown for an account, and reading an account profile safely.
import type { AccountProfile } from './types';

// "138****5678" for an 11-digit number (a "+86" prefix and blanks dropped); anything else
// shows only its last four characters.
export function maskMobile(text: string): string {
  const digits = text.replace(/[\s-]/g, '').replace(/^\+86/, '');
  if (/^\d{11}$/.test(digits)) return `${digits.slice(0, 3)}****${digits.slice(7)}`;
  const tail = [...digits].slice(-4).join('');
  return tail ? `****${tail}` : '';
}

// A profile from the back end, or null for anything else.
export function readProfile(value: unknown): AccountProfile | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.userId !== 'string' || !v.userId) return null;
  const text = (x: unknown) => (typeof x === 'string' ? x : null);
  return { userId: v.userId, mobile: text(v.mobile), nickname: text(v.nickname), avatarUrl: text(v.avatarUrl) };
}

export function accountName(p: AccountProfile): string {
  return p.nickname?.trim() ? p.nickname : '未设置昵称';
}

const MASKED = /^\d{3}\*{4}\d{4}$/;
// The back end sends the number masked already; anything else is not shown.
export function shownMobile(p: AccountProfile): string {
  return p.mobile && MASKED.test(p.mobile) ? p.mobile : '未绑定手机号';
}
