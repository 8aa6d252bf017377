// Evaluating expressions (see expression.h).
#include "pipeline/expression.h"

#include <cmath>
#include <limits>

#include "base/field_path.h"
#include "base/text_scan.h"
#include "index/fts.h"

namespace halden::pipeline {

namespace {

using Op = Expression::Op;

// Byte length of the character at `p` (before `end`): the length of a valid
// UTF-8 sequence, else 1 (an ill-formed byte counts as one character).
std::size_t char_length(const char* p, const char* end) noexcept {
  // Bytes below 0x80 are always one-byte characters, so the scan helper is skipped for plain
  // ASCII.
  const auto c = static_cast<unsigned char>(*p);
  if (c < 0x80) return 1;
  const std::size_t n = text_scan::utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                                                 reinterpret_cast<const unsigned char*>(end));
  // A result of 0 means no valid sequence starts at `p`, and that byte counts as one character, so
  // every loop that walks text always advances by at least one byte.
  return n == 0 ? 1 : n;
}

// A numeric view cut to an unsigned 64-bit count: the fraction dropped,
// negatives 0, values beyond 2^64 - 1 saturated, no numeric view 0.
std::uint64_t to_count(std::optional<double> v) noexcept {
  if (!v) return 0;
  const double t = std::trunc(*v);
  // Zero and negatives give 0, so -2.7 truncates to -2 and becomes 0, while 3.9 becomes 3.
  if (!(t > 0)) return 0;
  // The constant is 2^64; converting a double at or above it to uint64 is undefined behaviour, so
  // it saturates here before the cast.
  if (t >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(t);
}

Json substr(std::string_view text, std::uint64_t start, std::uint64_t length) {
  const char* p = text.data();
  const char* end = p + text.size();
  // Skips `start` characters; running out of text first gives "".
  for (std::uint64_t i = 0; i < start; ++i) {
    if (p == end) return Json("");
    p += char_length(p, end);
  }
  std::uint64_t stop = 0;
  // start + length can wrap around: start 2 with length 2^64 - 1 saturates `stop` to the maximum,
  // and the loop below then ends at the end of the text.
  if (__builtin_add_overflow(start, length, &stop)) stop = std::numeric_limits<std::uint64_t>::max();
  const char* q = p;
  // Counts characters from `start` up to `stop`: "héllo" with start 1 and length 2 takes "é" (two
  // bytes) and "l", giving "él".
  for (std::uint64_t i = start; i < stop && q != end; ++i) q += char_length(q, end);
  return Json(std::string_view(p, static_cast<std::size_t>(q - p)));
}

Json split(std::string_view text, std::string_view sep) {
  JsonArray pieces;
  if (sep.empty()) {
    // Empty separator: a leading "", each character on its own, then a trailing "", so "ab" gives
    // ["", "a", "b", ""].
    pieces.emplace_back("");
    const char* end = text.data() + text.size();
    for (const char* p = text.data(); p != end;) {
      const std::size_t n = char_length(p, end);
      pieces.emplace_back(std::string_view(p, n));
      p += n;
    }
    pieces.emplace_back("");
    return Json(std::move(pieces));
  }
  std::size_t from = 0;
  // The search resumes after the matched separator, so matches never overlap: "aaa" split by "aa"
  // gives ["", "a"].
  for (std::size_t at = text.find(sep); at != std::string_view::npos; at = text.find(sep, from)) {
    pieces.emplace_back(text.substr(from, at - from));
    from = at + sep.size();
  }
  // The rest after the last separator is always appended, so "a," split by "," gives ["a", ""].
  pieces.emplace_back(text.substr(from));
  return Json(std::move(pieces));
}

// The numeric view of an arithmetic result as `number_to_value` writes it:
// +0 for either zero, nothing when not finite.
std::optional<double> arithmetic_view(double x) noexcept {
  // Mirrors `number_to_value`, so `eval_num` gives the same answer as `numeric_view(eval(doc))`:
  // an overflow to infinity gives nothing (null there), and -0.0 reads as 0.
  if (!std::isfinite(x)) return std::nullopt;
  return x == 0 ? 0.0 : x;
}

// The raw double of an arithmetic operator, or nothing when an operand has no
// numeric view or the divisor is 0.
std::optional<double> arithmetic(Op op, std::span<const Expression> args, const Json& doc) {
  switch (op) {
    case Op::Add:
    case Op::Multiply: {
      const bool add = op == Op::Add;
      double acc = add ? 0.0 : 1.0;
      for (const Expression& e : args) {
        const auto v = e.eval_num(doc);
        // Stops at the first operand with no numeric view, and later operands are not evaluated:
        // [2, "3"] gives nothing.
        if (!v) return std::nullopt;
        acc = add ? acc + *v : acc * *v;
      }
      return acc;
    }
    default: break;
  }
  // The two-operand operators read exactly operands 0 and 1; the Pair form guarantees two when the
  // expression was compiled.
  const auto a = args[0].eval_num(doc);
  if (!a) return std::nullopt;
  const auto b = args[1].eval_num(doc);
  if (!b) return std::nullopt;
  switch (op) {
    case Op::Subtract: return *a - *b;
    // A divisor of -0.0 also compares equal to 0 and gives nothing.
    case Op::Divide: return *b == 0 ? std::nullopt : std::optional(*a / *b);
    case Op::Mod: return *b == 0 ? std::nullopt : std::optional(std::fmod(*a, *b));
    default: return std::nullopt;
  }
}

// Lets `eval_num` send arithmetic straight to `arithmetic` without building a Json.
bool is_arithmetic(Op op) noexcept {
  return op == Op::Add || op == Op::Subtract || op == Op::Multiply || op == Op::Divide ||
         op == Op::Mod;
}

// The text view of an operand's value, or nothing for null. A text is viewed
// in place (held by `value`); any other value's text is built in `buf`.
class TextOf {
 public:
  // The ValRef is kept as a member so a text viewed in place stays alive as long as this object.
  TextOf(const Expression& e, const Json& doc) : value_(e.eval_ref(doc)) {
    if (value_->is_string()) {
      text_ = value_->as_string();
    } else if (append_value_text(*value_, buf_)) {
      // Non-text values are rendered once into `buf_` and viewed from there.
      text_ = buf_;
    }
  }
  // Copying is deleted because `text_` may point into this object's own `buf_` or owned value, and
  // a copy would still point at the original's.
  TextOf(const TextOf&) = delete;
  TextOf& operator=(const TextOf&) = delete;

  explicit operator bool() const noexcept { return text_.has_value(); }
  std::string_view operator*() const noexcept { return *text_; }

 private:
  ValRef value_;
  std::string buf_;
  std::optional<std::string_view> text_;
};

// `compute` calls this only for the seven date operators, so the default branch is "$dayOfWeek".
Json date_part(Op op, const Json& value) {
  const auto parts = parse_date_parts(value);
  if (!parts) return Json();
  switch (op) {
    // The year is the only signed part: "-044-01-01" gives -44.
    case Op::Year: return Json(static_cast<std::int64_t>(parts->year));
    case Op::Month: return Json(static_cast<std::uint64_t>(parts->month));
    case Op::DayOfMonth: return Json(static_cast<std::uint64_t>(parts->day));
    case Op::Hour: return Json(static_cast<std::uint64_t>(parts->hour));
    case Op::Minute: return Json(static_cast<std::uint64_t>(parts->minute));
    case Op::Second: return Json(static_cast<std::uint64_t>(parts->second));
    default: return Json(static_cast<std::uint64_t>(parts->day_of_week));
  }
}

// The value of an operator that has to be computed.
Json compute(const Expression& e, const Json& doc) {
  // The operand count was fixed when the expression was compiled, so the indexed reads below stay
  // within range.
  const auto args = e.operands();
  switch (e.op()) {
    case Op::Add:
    case Op::Subtract:
    case Op::Multiply:
    case Op::Divide:
    case Op::Mod: {
      const auto x = arithmetic(e.op(), args, doc);
      return x ? number_to_value(*x) : Json();
    }
    case Op::Concat: {
      std::string out;
      for (const Expression& a : args) {
        const ValRef v = a.eval_ref(doc);
        // `append_value_text` fails only for null, a missing field included, and the partial text
        // is dropped: ["a", null] gives null, while ["a", 1] gives "a1".
        if (!append_value_text(*v, out)) return Json();
      }
      return Json(std::move(out));
    }
    case Op::ToLower:
    case Op::ToUpper: {
      const TextOf text(args[0], doc);
      if (!text) return Json();
      // The operand need not be a text: the text view of true upper-cases to "TRUE".
      return Json(e.op() == Op::ToLower ? fts::to_lower_full(*text) : fts::to_upper_full(*text));
    }
    case Op::Substr: {
      const TextOf text(args[0], doc);
      if (!text) return Json();
      // Start and length are read through `eval_num` and so are never copied; a missing or
      // non-numeric one counts as 0.
      return substr(*text, to_count(args[1].eval_num(doc)), to_count(args[2].eval_num(doc)));
    }
    case Op::Trim: {
      const TextOf text(args[0], doc);
      if (!text) return Json();
      return Json(fts::trim_unicode_space(*text));
    }
    case Op::Split: {
      const TextOf text(args[0], doc);
      // Both operands are evaluated before either is checked for null.
      const TextOf sep(args[1], doc);
      if (!text || !sep) return Json();
      return split(*text, *sep);
    }
    case Op::Year:
    case Op::Month:
    case Op::DayOfMonth:
    case Op::Hour:
    case Op::Minute:
    case Op::Second:
    // `parse_date_parts` accepts only texts, so a number gives null here.
    case Op::DayOfWeek: return date_part(e.op(), *args[0].eval_ref(doc));
    case Op::Size: {
      const ValRef v = args[0].eval_ref(doc);
      return v->is_array() ? Json(static_cast<std::uint64_t>(v->size())) : Json();
    }
    case Op::DateBucket: {
      const ValRef v = args[0].eval_ref(doc);
      // Two steps, and each can yield none, which becomes null.
      const auto ms = value_to_epoch_millis(*v);
      if (!ms) return Json();
      auto label = bucket_date_label(*ms, e.interval());
      return label ? Json(std::move(*label)) : Json();
    }
    case Op::Literal:
    case Op::FieldRef:
    case Op::Cond:
    // `eval_ref` answers these variants itself and never calls `compute`; reaching here yields
    // null.
    case Op::IfNull: break;  // answered by eval_ref without computing
  }
  return Json();
}

}  // namespace

const Json& ValRef::null_value() noexcept {
  // A function-local static is initialized once, thread-safely, and keeps one address, so every
  // borrow of the shared null stays valid.
  static const Json null;
  return null;
}

Expression Expression::literal(Json value) {
  Expression e;
  e.literal_ = std::move(value);
  return e;
}

Expression Expression::field_ref(std::string path) {
  Expression e;
  e.op_ = Op::FieldRef;
  e.path_ = std::move(path);
  return e;
}

// No operand count is checked here; callers must pass the count the operator's form requires.
Expression Expression::make(Op op, std::vector<Expression> operands) {
  Expression e;
  e.op_ = op;
  e.operands_ = std::move(operands);
  return e;
}

Expression Expression::date_bucket(Expression operand, DateInterval interval) {
  Expression e;
  e.op_ = Op::DateBucket;
  e.interval_ = interval;
  e.operands_.push_back(std::move(operand));
  return e;
}

ValRef Expression::eval_ref(const Json& doc) const {
  switch (op_) {
    // Constants and field values are borrowed rather than copied; a missing field borrows the
    // shared null.
    case Op::Literal: return ValRef::borrowed(literal_);
    case Op::FieldRef: {
      const Json* found = resolve_field_ref(doc, path_);
      return found ? ValRef::borrowed(*found) : ValRef();
    }
    // Only the chosen operand is evaluated, and what it borrows stays
    // borrowed.
    case Op::Cond:
      // The condition's own ValRef is released before the chosen branch is evaluated.
      return is_truthy(*operands_[0].eval_ref(doc)) ? operands_[1].eval_ref(doc)
                                                    : operands_[2].eval_ref(doc);
    case Op::IfNull: {
      ValRef first = operands_[0].eval_ref(doc);
      // A missing field arrives as the shared null, so both "missing" and explicit null fall back
      // to the second operand.
      return first->is_null() ? operands_[1].eval_ref(doc) : first;
    }
    default: return ValRef::owned(compute(*this, doc));
  }
}

// Only a borrowed result is deep-copied; a computed one is moved out.
Json Expression::eval(const Json& doc) const { return eval_ref(doc).into_owned(); }

std::optional<double> Expression::eval_num(const Json& doc) const {
  switch (op_) {
    case Op::Literal: return numeric_view(literal_);
    case Op::FieldRef: {
      const Json* found = resolve_field_ref(doc, path_);
      return found ? numeric_view(*found) : std::nullopt;
    }
    default:
      if (is_arithmetic(op_)) {
        const auto x = arithmetic(op_, operands_, doc);
        // Arithmetic skips building a Json result and reads the raw double through the same number
        // rule.
        return x ? arithmetic_view(*x) : std::nullopt;
      }
      // Other operators, such as a "$cond" choosing between numbers, take the numeric view of
      // `eval_ref`'s result.
      return numeric_view(*eval_ref(doc));
  }
}

}  // namespace halden::pipeline
