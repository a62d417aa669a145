// Reading and writing the catalogue records. nlohmann's DOM parser keeps the last of
// repeated keys, so the document is built through a SAX handler that refuses them.
#include "pricing/catalog.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/util/json_types.h"

namespace quillmoth::pricing {
namespace {
// Builds a DOM like nlohmann's own parser, but fails on a key repeated in one object.
class StrictDomBuilder : public nlohmann::json_sax<SortedJson> {
 public:
  // Complete only when sax_parse returned true; after a failure it may hold part of a document,
  // and `error` tells why.
  SortedJson root;
  std::string error;

  bool null() override { return put(SortedJson(nullptr)); }
  bool boolean(bool v) override { return put(SortedJson(v)); }
  bool number_integer(number_integer_t v) override { return put(SortedJson(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(SortedJson(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(SortedJson(v)); }
  bool string(string_t& v) override { return put(SortedJson(v)); }
  // The interface demands this handler, though JSON text has no binary values.
  bool binary(binary_t&) override { return fail("binary value"); }
  bool start_object(std::size_t) override {
    // put stores the empty object in its parent and leaves its address in last_, which then
    // becomes the container for the following values.
    if (!put(SortedJson::object())) return false;
    stack_.push_back(last_);
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    // Each open object has its own key set: {"id":1,"id":2} fails at the second key, while
    // {"a":{"id":1},"b":{"id":2}} passes.
    if (!keys_.back().insert(k).second) return fail("duplicate key `" + k + "`");
    pending_key_ = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!put(SortedJson::array())) return false;
    stack_.push_back(last_);
    // Arrays have no keys, but an empty set keeps keys_ as deep as stack_. After the array ends,
    // keys_.back() is again the set of the object around it.
    keys_.emplace_back();
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(fmt::format("{} at byte {}", ex.what(), pos));
  }

 private:
  // Returning false from a handler makes nlohmann stop parsing, so the first reason is the one
  // that stays.
  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }
  // Attaches a value to the innermost open container, or makes it the root when none is open, and
  // notes its address in last_. The pointers in stack_ stay valid because a container gets a new
  // child only while none of its children is open; growth of an array therefore moves closed
  // siblings only.
  bool put(SortedJson value) {
    if (stack_.empty()) {
      if (started_) return fail("more than one document");
      started_ = true;
      root = std::move(value);
      last_ = &root;
      return true;
    }
    SortedJson* top = stack_.back();
    if (top->is_object()) {
      // key() always comes before its value, so pending_key_ names the right member. A nested
      // object may overwrite it afterwards, as it has been used by then.
      last_ = &((*top)[pending_key_] = std::move(value));
    } else {
      top->push_back(std::move(value));
      last_ = &top->back();
    }
    return true;
  }
  std::vector<SortedJson*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
  SortedJson* last_ = nullptr;
  bool started_ = false;
};

// Turns the text into a DOM whose root is an object, or into an error. Callers rely on the object
// and look up members without checking again.
Result<SortedJson> parse_strict(std::string_view body) {
  // nlohmann skips a UTF-8 byte-order mark; the document must start with the object.
  if (body.size() >= 3 && static_cast<unsigned char>(body[0]) == 0xEF &&
      static_cast<unsigned char>(body[1]) == 0xBB && static_cast<unsigned char>(body[2]) == 0xBF)
    return fail("byte-order mark before the document");
  StrictDomBuilder builder;
  bool ok = false;
  try {
    // The final `true` is strict mode: anything but whitespace after the document is an error.
    ok = SortedJson::sax_parse(body.begin(), body.end(), &builder, SortedJson::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  if (!ok) return fail(builder.error.empty() ? "unreadable document" : builder.error);
  if (!builder.root.is_object()) return fail("the document is not an object");
  return std::move(builder.root);
}

// Walks one object's members, checking that only the declared keys occur and that each
// required one is there. Errors name the key path.
class Fields {
 public:
  // Notes the first undeclared key but does not stop. Reads after it still run, so callers must
  // look at error() before they use the results.
  Fields(const SortedJson& obj, std::string where, std::initializer_list<const char*> declared)
      : obj_(obj), where_(std::move(where)) {
    for (auto& [k, v] : obj.items()) {
      bool known = false;
      for (const char* d : declared) known = known || k == d;
      if (!known && error_.empty()) error_ = fmt::format("unknown key `{}` in {}", k, where_);
    }
  }
  const std::string& error() const { return error_; }

  // Treats null like a missing key. A null result always comes with a recorded error, and a found
  // value points into the object, not to a copy.
  const SortedJson* required(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) {
      set_error(fmt::format("missing or null `{}` in {}", key, where_));
      return nullptr;
    }
    return &*it;
  }
  // Null and absent are the same here and neither is an error, which lets the writers put null for
  // an unset value.
  const SortedJson* optional(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  bool text(const char* key, std::string& out) {
    const SortedJson* v = required(key);
    if (!v) return false;
    if (!v->is_string()) return type_error(key);
    out = v->get<std::string>();
    return true;
  }
  bool signed64(const char* key, int64_t& out) {
    const SortedJson* v = required(key);
    if (!v) return false;
    // Tested first because nlohmann stores integers without a minus sign as unsigned and
    // is_number_integer is true for those too. 9223372036854775807 passes, one more is refused
    // instead of wrapping to a negative number; -5 takes the branch below.
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return type_error(key);
      out = static_cast<int64_t>(u);
      return true;
    }
    if (v->is_number_integer()) {
      out = v->get<int64_t>();
      return true;
    }
    return type_error(key);
  }
  bool unsigned64(const char* key, uint64_t& out, uint64_t limit) {
    const SortedJson* v = required(key);
    if (!v) return false;
    // Refuses -1 and also 1.0, which is parsed as a float.
    if (!v->is_number_unsigned()) return type_error(key);
    out = v->get<uint64_t>();
    // `out` has already been written when the limit is exceeded, so it counts only if no error was
    // recorded.
    if (out > limit) return type_error(key);
    return true;
  }
  bool number(const SortedJson& v, const char* key, double& out) {
    // Integers are accepted as well: 7 is read as 7.0. put_float depends on this, since it writes
    // 7.0 without a fraction.
    if (!v.is_number()) return type_error(key);
    out = v.get<double>();
    return true;
  }
  bool float64(const char* key, double& out) {
    const SortedJson* v = required(key);
    return v && number(*v, key, out);
  }
  bool type_error(const char* key) {
    set_error(fmt::format("wrong type for `{}` in {}", key, where_));
    return false;
  }
  void set_error(std::string e) {
    // The first error wins; later ones are often only its consequences.
    if (error_.empty()) error_ = std::move(e);
  }
  const std::string& where() const { return where_; }

 private:
  // A reference, so the JSON object must outlive this reader.
  const SortedJson& obj_;
  std::string where_;
  std::string error_;
};

// Comes before a Fields is built on the value, because Fields looks members up by key.
Status expect_object(const SortedJson& v, const std::string& where) {
  if (!v.is_object()) return fail(fmt::format("{} is not an object", where));
  return {};
}

// The individual results are ignored on purpose: Fields remembers the first failure, and one check
// before the return covers all reads.
Result<Tier> read_tier(const SortedJson& v, const std::string& where) {
  if (auto s = expect_object(v, where); !s) return std::unexpected(s.error());
  Fields f(v, where, {"minInputTokens", "input", "cachedInput", "output"});
  Tier t;
  f.signed64("minInputTokens", t.min_input_tokens);
  f.float64("input", t.input);
  if (const SortedJson* c = f.optional("cachedInput")) {
    double d = 0;
    if (f.number(*c, "cachedInput", d)) t.cached_input = d;
  }
  f.float64("output", t.output);
  if (!f.error().empty()) return fail(f.error());
  return t;
}

// Reads a required array and stops at the first bad element; an empty array gives an empty list.
// Paths grow with the nesting, so an error may name `catalogue.models[2].rates[0]`. Errors that
// `f` already holds are not reported on success, so callers check them first.
template <class T, class Fn>
Result<std::vector<T>> read_list(Fields& f, const char* key, Fn read_one) {
  std::vector<T> out;
  const SortedJson* v = f.required(key);
  if (!v) return fail(f.error());
  if (!v->is_array()) {
    f.type_error(key);
    return fail(f.error());
  }
  for (size_t i = 0; i < v->size(); ++i) {
    auto item = read_one((*v)[i], fmt::format("{}.{}[{}]", f.where(), key, i));
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

Result<Rate> read_rate(const SortedJson& v, const std::string& where) {
  if (auto s = expect_object(v, where); !s) return std::unexpected(s.error());
  Fields f(v, where, {"effectiveFrom", "tiers"});
  // Checked before the list is read, since a successful read_list would let an unknown key go
  // unnoticed.
  if (!f.error().empty()) return fail(f.error());
  Rate r;
  // Absent or null leaves effective_from unset, while a value of another type is an error.
  if (const SortedJson* e = f.optional("effectiveFrom")) {
    if (!e->is_string()) return fail(fmt::format("wrong type for `effectiveFrom` in {}", where));
    r.effective_from = e->get<std::string>();
  }
  auto tiers = read_list<Tier>(f, "tiers", read_tier);
  if (!tiers) return std::unexpected(tiers.error());
  r.tiers = std::move(*tiers);
  return r;
}

Result<Alias> read_alias(const SortedJson& v, const std::string& where) {
  if (auto s = expect_object(v, where); !s) return std::unexpected(s.error());
  Fields f(v, where, {"source", "model"});
  Alias a;
  f.text("source", a.source);
  f.text("model", a.model);
  if (!f.error().empty()) return fail(f.error());
  return a;
}

Result<Model> read_model(const SortedJson& v, const std::string& where) {
  if (auto s = expect_object(v, where); !s) return std::unexpected(s.error());
  Fields f(v, where, {"id", "provider", "displayName", "sourceUrl", "aliases", "rates"});
  Model m;
  f.text("id", m.id);
  f.text("provider", m.provider);
  f.text("displayName", m.display_name);
  f.text("sourceUrl", m.source_url);
  // Unknown keys and bad text fields are reported here, before the lists; nothing below looks at
  // this error again.
  if (!f.error().empty()) return fail(f.error());
  auto aliases = read_list<Alias>(f, "aliases", read_alias);
  if (!aliases) return std::unexpected(aliases.error());
  auto rates = read_list<Rate>(f, "rates", read_rate);
  if (!rates) return std::unexpected(rates.error());
  m.aliases = std::move(*aliases);
  m.rates = std::move(*rates);
  return m;
}

Result<Catalog> read_catalog(const SortedJson& v, const std::string& where) {
  if (auto s = expect_object(v, where); !s) return std::unexpected(s.error());
  Fields f(v, where, {"schemaVersion", "refreshAfterSeconds", "usdCny", "fxAsOf", "models"});
  Catalog c;
  uint64_t schema = 0;
  // The limit makes the cast below lossless. A greater number records an error, and the function
  // returns before the shortened value can be used. No particular version is required here.
  f.unsigned64("schemaVersion", schema, std::numeric_limits<uint32_t>::max());
  c.schema_version = static_cast<uint32_t>(schema);
  f.signed64("refreshAfterSeconds", c.refresh_after_seconds);
  f.float64("usdCny", c.usd_cny);
  f.text("fxAsOf", c.fx_as_of);
  if (!f.error().empty()) return fail(f.error());
  auto models = read_list<Model>(f, "models", read_model);
  if (!models) return std::unexpected(models.error());
  c.models = std::move(*models);
  return c;
}

Result<Published> read_published_value(const SortedJson& v, const std::string& where) {
  if (auto s = expect_object(v, where); !s) return std::unexpected(s.error());
  Fields f(v, where, {"version", "updatedAt", "catalog"});
  Published p;
  f.unsigned64("version", p.version, std::numeric_limits<uint64_t>::max());
  f.text("updatedAt", p.updated_at);
  const SortedJson* c = f.required("catalog");
  // Also protects the dereference below: `c` is null only when required has recorded an error.
  if (!f.error().empty()) return fail(f.error());
  auto catalog = read_catalog(*c, where + ".catalog");
  if (!catalog) return std::unexpected(catalog.error());
  p.catalog = std::move(*catalog);
  return p;
}

// Writing.
void put_text(std::string& out, std::string_view s) { out += SortedJson(std::string(s)).dump(); }

// to_chars writes the shortest text that reads back as the same double, with a point as the
// decimal sign in every locale: 0.1 gives 0.1, and 7.0 gives 7. Such text takes at most 24
// characters, so the buffer suffices.
void put_float(std::string& out, double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, res.ptr);
}

// Writes compact JSON by hand in a fixed member order. The names must match the lists declared in
// the readers: a member added only here would be refused as unknown, one required only there would
// be missing. In the fmt strings, {{ stands for a single brace.
void write_published_into(std::string& out, const Published& p) {
  out += fmt::format("{{\"version\":{},\"updatedAt\":", p.version);
  put_text(out, p.updated_at);
  const Catalog& c = p.catalog;
  out += fmt::format(",\"catalog\":{{\"schemaVersion\":{},\"refreshAfterSeconds\":{},\"usdCny\":",
                     c.schema_version, c.refresh_after_seconds);
  put_float(out, c.usd_cny);
  out += ",\"fxAsOf\":";
  put_text(out, c.fx_as_of);
  out += ",\"models\":[";
  for (size_t i = 0; i < c.models.size(); ++i) {
    const Model& m = c.models[i];
    if (i) out += ',';
    out += "{\"id\":";
    put_text(out, m.id);
    out += ",\"provider\":";
    put_text(out, m.provider);
    out += ",\"displayName\":";
    put_text(out, m.display_name);
    out += ",\"sourceUrl\":";
    put_text(out, m.source_url);
    out += ",\"aliases\":[";
    for (size_t j = 0; j < m.aliases.size(); ++j) {
      if (j) out += ',';
      out += "{\"source\":";
      put_text(out, m.aliases[j].source);
      out += ",\"model\":";
      put_text(out, m.aliases[j].model);
      out += '}';
    }
    out += "],\"rates\":[";
    for (size_t j = 0; j < m.rates.size(); ++j) {
      const Rate& r = m.rates[j];
      if (j) out += ',';
      out += "{\"effectiveFrom\":";
      // The reader takes null as unset, so the value survives writing and reading.
      if (r.effective_from) put_text(out, *r.effective_from); else out += "null";
      out += ",\"tiers\":[";
      for (size_t k = 0; k < r.tiers.size(); ++k) {
        const Tier& t = r.tiers[k];
        if (k) out += ',';
        out += fmt::format("{{\"minInputTokens\":{},\"input\":", t.min_input_tokens);
        put_float(out, t.input);
        out += ",\"cachedInput\":";
        // An unset cached price stays distinct from a price of 0, which is written as a number.
        if (t.cached_input) put_float(out, *t.cached_input); else out += "null";
        out += ",\"output\":";
        put_float(out, t.output);
        out += '}';
      }
      out += "]}";
    }
    out += "]}";
  }
  // Closes the model list, the catalogue and the outer object. This is plain text and not a fmt
  // string, so both braces are written.
  out += "]}}";
}

}  // namespace

// Reads a published catalogue on its own; the path in its errors starts with "catalogue".
Result<Published> read_published_catalog(std::string_view body) {
  auto doc = parse_strict(body);
  if (!doc) return std::unexpected(doc.error());
  return read_published_value(*doc, "catalogue");
}

Result<DiskCache> read_pricing_disk_cache(std::string_view body) {
  auto doc = parse_strict(body);
  if (!doc) return std::unexpected(doc.error());
  // Needs no object check, as parse_strict returns only objects. `doc` lives until the end of the
  // function, which `f` and `p` depend on.
  Fields f(*doc, "cache", {"origin", "etag", "checkedAt", "published"});
  DiskCache d;
  f.text("origin", d.origin);
  f.text("etag", d.etag);
  f.signed64("checkedAt", d.checked_at);
  const SortedJson* p = f.required("published");
  // As in the catalogue reader, this check has to come before `p` is dereferenced.
  if (!f.error().empty()) return fail(f.error());
  auto published = read_published_value(*p, "cache.published");
  if (!published) return std::unexpected(published.error());
  d.published = std::move(*published);
  return d;
}

// Text that is not valid UTF-8 makes nlohmann's dump throw, so the strings in the records must be
// valid.
std::string write_published(const Published& published) {
  std::string out;
  write_published_into(out, published);
  return out;
}

std::string write_disk_cache(const DiskCache& cache) {
  std::string out = "{\"origin\":";
  put_text(out, cache.origin);
  out += ",\"etag\":";
  put_text(out, cache.etag);
  out += fmt::format(",\"checkedAt\":{},\"published\":", cache.checked_at);
  // Nests the same text write_published produces, so one reader and one writer serve both forms.
  write_published_into(out, cache.published);
  out += '}';
  return out;
}

}  // namespace quillmoth::pricing
