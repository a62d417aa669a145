/*
 * Maps error numbers to the C library's text, to an ErrorKind for code that decides, and to a
 * Chinese reason for people. The lookups are plain switches with a default, so any number gets an
 * answer.
 */
#include "base/util/errno_text.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quillmoth {

std::string errno_text(int err) { return std::strerror(err); }

ErrorKind errno_kind(int err) {
  switch (err) {
    case ENOENT:
    // A file standing where a folder should be means the path names nothing, so it counts as
    // missing.
    case ENOTDIR: return ErrorKind::not_found;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorKind::refused;
    case ENOSPC:
    case EDQUOT: return ErrorKind::no_space;
    case EBUSY:
    case EAGAIN:
    case ETXTBSY: return ErrorKind::busy;
    // Numbers with a reason of their own below can still land here: ELOOP and EMFILE, for example,
    // are both plain io.
    default: return ErrorKind::io;
  }
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", errno_text(err), err); }

std::string errno_reason(int err) {
  switch (err) {
    case ENOENT: return "文件或目录不存在";
    case EACCES: return "没有访问权限";
    case EPERM: return "操作不被允许";
    case EEXIST: return "已存在同名文件";
    case ENOTDIR: return "路径中有一项不是目录";
    case EISDIR: return "这是一个目录";
    case ENOTEMPTY: return "目录不为空";
    case ENOSPC: return "磁盘空间不足";
    case EDQUOT: return "超出磁盘配额";
    case EROFS: return "文件系统为只读";
    case ENAMETOOLONG: return "路径过长";
    case ELOOP: return "符号链接层级过多";
    case EMFILE:
    case ENFILE: return "打开的文件过多";
    case EBUSY: return "资源正被占用";
    case EXDEV: return "不能跨文件系统移动";
    case EIO: return "读写出错";
    case EINVAL: return "参数无效";
    case ENOMEM: return "内存不足";
    case EAGAIN: return "资源暂时不可用";
    case ETXTBSY: return "文件正被执行";
    case ECONNREFUSED: return "连接被拒绝";
    case ECONNRESET: return "连接被重置";
    case ETIMEDOUT: return "连接超时";
    case EHOSTUNREACH: return "无法访问主机";
    case ENETUNREACH: return "网络不可达";
    case EPIPE: return "连接已断开";
    default: return os_error_text(err);
  }
}

std::string error_code_reason(const std::error_code& ec) {
  // Only these two categories carry errno values; another category's number 2 need not mean
  // ENOENT, so its own message is used.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return errno_reason(ec.value());
  return ec.message();
}

}  // namespace quillmoth
