// Small helpers the sign-in and confirmation views share: the masked form of a mobile
// number, the name shown for an account, and reading an account profile safely.
import type { AccountProfile } from './contract.generated';

function mobileDigits(text: string): string {
  return text.replace(/[\s-]/g, '').replace(/^\+86/, '');
}

// "138****5678" for an 11-digit number (a "+86" prefix and blanks dropped); anything else
// shows only its last four characters.
export function maskMobile(text: string): string {
  const digits = mobileDigits(text);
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
export function maskedMobile(p: AccountProfile): string | null {
  return p.mobile && MASKED.test(p.mobile) ? p.mobile : null;
}

export function shownMobile(p: AccountProfile): string {
  return maskedMobile(p) ?? '未绑定手机号';
}

// The 11 digits of a mainland mobile number (1, then 3-9, then nine digits), blanks,
// dashes and a "+86" prefix dropped; null for anything else.
export function mainlandMobile(text: string): string | null {
  const digits = mobileDigits(text);
  return /^1[3-9]\d{9}$/.test(digits) ? digits : null;
}

export const BAD_MOBILE = '请输入正确的 11 位手机号';
