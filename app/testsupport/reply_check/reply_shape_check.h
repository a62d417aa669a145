// A test-side reading of the reply notation: whether a writer's JSON has the form a
// described shape gives it, and the writers' outputs each part of the back end feeds in.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/json_types.h"
#include "ipc/reply_shapes.h"

namespace quillmoth::reply_check {

// Why `value` does not have the JSON form `form`; empty when it does. Each described
// shape the value was found to fit is added to `fitted` when it is given.
std::string form_misfit(const OrderedJson& value, std::string_view form, std::set<std::string>* fitted = nullptr);

// The same for a described record or named form.
std::string shape_misfit(const OrderedJson& value, const ReplyShape& shape, std::set<std::string>* fitted = nullptr);

// One real writer's output and the form it is sent as (a shape's name, "X[]", ...).
struct Written {
  std::string shape;
  OrderedJson json;
};

std::vector<Written> app_written();
std::vector<Written> account_written();
std::vector<Written> workbench_written();

}  // namespace quillmoth::reply_check
