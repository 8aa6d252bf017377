// The expression language of the aggregation pipeline: the computed entries of
// "$project" and "$addFields", group keys, accumulator inputs, window outputs,
// the "$fill" partition and the date-histogram bucket.
//
// `parse_expression` compiles a JSON value once, when the pipeline is parsed,
// into an immutable `Expression` tree; it is the only place an expression can
// fail. Evaluation never fails: an operand of the wrong kind, a missing field
// or an impossible operation gives JSON null.
//
// ---- Compiling (`parse_expression`) ----
//   1. A text beginning with "$" is a field reference to the rest of the text,
//      a dotted path of base/field_path.h ("$" alone is the empty path, "$$x"
//      the member "$x"). A constant text beginning with "$" cannot be written.
//   2. Any other text, null, a boolean or a number is a literal.
//   3. An array is a literal of the whole array; its elements are not compiled.
//   4. An object with exactly one member whose key is one of the 21 keywords
//      (case-sensitive) is that operator; its operand is compiled as below.
//   5. Any other object is a literal, copied with everything inside it.
// Operands are compiled in the order written; the first failure anywhere is the
// result. Operand forms and messages, checked in this order (each carried by
// `Error::InvalidPipeline`, shown as "invalid pipeline: " + message):
//   "$add", "$multiply", "$concat": an array of any length, else
//       "<op> requires an array".
//   "$subtract", "$divide", "$mod", "$ifNull", "$split": "<op> requires an
//       array", then "<op> requires exactly 2 arguments".
//   "$substr": "$substr requires an array", then "$substr requires exactly 3
//       arguments".
//   "$cond": an array of exactly three (if, then, else) or an object with
//       "if", "then" and "else" (other members ignored); an array of another
//       length or a value that is neither gives "$cond requires array
//       [if,then,else] or object {if,then,else}"; an object is checked for
//       "$cond requires 'if' field", "$cond requires 'then' field", "$cond
//       requires 'else' field" before anything is compiled.
//   "$trim": an object needs "input" ("$trim requires 'input' field"; other
//       members ignored); any other value is the input itself.
//   "$toLower", "$toUpper", "$year", "$month", "$dayOfMonth", "$hour",
//       "$minute", "$second", "$dayOfWeek", "$size": any value, compiled as one
//       expression (an array stays a literal array).
// `DateBucket` is never written by users: the pipeline parser builds it for
// "$dateHistogram" with `Expression::date_bucket`.
//
// ---- Views of a value ----
//   numeric view (`numeric_view`): a number whose value is a finite double;
//       nothing for every other value (texts that look like numbers included).
//   text view (`value_to_string`): none for null; "true"/"false"; a number's
//       JSON text as held; a text itself; an array or object as compact JSON.
//   truth (`is_truthy`): null false; a boolean itself; a number false when its
//       numeric view is 0 or absent; a text false when empty; arrays and
//       objects always true.
//
// ---- Number rule (`number_to_value`) ----
// An arithmetic result x that is integral and within [-2^63, 2^63) becomes a
// signed 64-bit integer (-0.0 gives 0); any other finite x stays a
// floating-point number; NaN and the infinities give null. 2^63 itself does
// not fit a signed 64-bit integer and stays the float 9223372036854775808.0:
// it is never clamped to 9223372036854775807, which is a different number.
//
// ---- Evaluating ----
//   literal: the constant. field reference: the value at the path
//   (`resolve_field`), null when missing.
//   "$add"/"$multiply": sum from 0 / product from 1 of the numeric views, by
//       the number rule; null as soon as one operand has none.
//   "$subtract", "$divide": by the number rule; null unless both operands have
//       numeric views (and the divisor is not 0).
//   "$mod": fmod (quotient truncated, the sign of the dividend: -7 mod 3 is
//       -1, 7.5 mod 2 is 1.5) by the number rule; null for a divisor of 0.
//   "$cond": the then-value when the condition is truthy, else the else-value;
//       only the chosen operand is evaluated.
//   "$ifNull": the first value unless it is null or missing, else the second.
//   "$concat": the text views joined; null as soon as one operand is null or
//       missing; no operands give "".
//   "$toLower", "$toUpper": the text view by the full Unicode case mapping
//       (ICU, root locale: "straße" upper-cases to "STRASSE"; lower-casing
//       applies the final-sigma rule); null for null.
//   "$substr" (text, start, length): characters (Unicode scalar values), not
//       bytes; start and length are numeric views truncated to unsigned 64 bits
//       (negative gives 0, beyond 2^64 - 1 saturates, no numeric view gives 0);
//       a start at or past the end gives "", the end saturates and is cut at the
//       end of the text; null when the text operand is null.
//   "$trim": the text view without leading and trailing Unicode White_Space.
//   "$split": the first text view cut at every non-overlapping occurrence of the
//       second, from the left; empty pieces stay; an empty separator cuts before
//       and after every character ("" split by "" gives ["", ""]); null when
//       either operand is null.
//   "$year" ... "$dayOfWeek": a part of `parse_date_parts` (the year signed, the
//       others unsigned); null when the value is not a date text. Numbers are
//       never dates here.
//   "$size": the element count of an array; null for anything else.
//   DateBucket: `value_to_epoch_millis` of the operand, then its bucket label
//       (`bucket_date_label`); null when either gives none.
// Texts are UTF-8; a byte sequence that is not valid UTF-8 counts as one
// character per byte in "$substr" and "$split".
//
// ---- Date parts (`parse_date_parts`) ----
// A text of at least 10 bytes: the year from bytes 0-3 (four digits, or "+" or
// "-" and three digits), the month from bytes 5-6 and the day from bytes 8-9
// (two digits, or "+" and one digit); bytes 4 and 7 are not examined. When the
// text has at least 19 bytes and byte 10 is "T", the hour, minute and second
// come from bytes 11-12, 14-15 and 17-18 read like the month, a part that does
// not read being 0; otherwise the time is midnight. Nothing after byte 18 is
// read (fractions, "Z" and offsets are ignored, no zone conversion) and the
// parts are not limited to calendar ranges (month 13 is 13). A text in which
// one of the bytes 4, 5, 7, 8, 10, 11, 13, 14, 16, 17 or 19 belongs to a
// multi-byte character (is not ASCII) is not a date. The day of the
// week comes from Zeller's congruence on the parts as read, 1 Sunday to 7
// Saturday (2024-01-01 is 2, a Monday).
//
// ---- Cheaper evaluations for per-document loops ----
// `eval_num` is the numeric view of `eval` without copying the field it reads
// or building the arithmetic result; `eval_ref` borrows the constant or the
// field's value (the shared null for a missing field) instead of copying it
// and owns what it had to compute. A borrowed `ValRef` is valid while the
// expression and the document are neither changed nor released.
//
// ---- Threads and limits ----
// An `Expression` is immutable once compiled (copies are deep) and may be
// evaluated by any number of threads at once. Compiling and evaluating recurse
// along the expression's nesting, which the JSON reader bounds
// (json::kMaxDepth).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "pipeline/date_interval.h"

namespace halden::pipeline {

// The value of an expression for one document: borrowed (a constant of the
// expression, a value inside the document, or the shared null) or owned.
class ValRef {
 public:
  // The shared null.
  ValRef() noexcept : ptr_(&null_value()) {}
  static ValRef borrowed(const Json& value) noexcept { return ValRef(&value); }
  static ValRef owned(Json value) noexcept {
    ValRef r(nullptr);
    r.owned_ = std::move(value);
    return r;
  }

  const Json& get() const noexcept { return ptr_ != nullptr ? *ptr_ : owned_; }
  const Json& operator*() const noexcept { return get(); }
  const Json* operator->() const noexcept { return &get(); }
  bool is_owned() const noexcept { return ptr_ == nullptr; }

  // An owned value: a deep copy of a borrowed one, or the owned one handed
  // over.
  Json into_owned() && { return ptr_ != nullptr ? Json(*ptr_) : std::move(owned_); }

  // The one null every missing value borrows.
  static const Json& null_value() noexcept;

 private:
  explicit ValRef(const Json* ptr) noexcept : ptr_(ptr) {}

  const Json* ptr_;  // nullptr: the value is `owned_`
  Json owned_;
};

class Expression {
 public:
  // The variants, in this order; the operators as keywords in comments.
  enum class Op : std::uint8_t {
    Literal,
    FieldRef,
    Add,         // "$add"
    Subtract,    // "$subtract"
    Multiply,    // "$multiply"
    Divide,      // "$divide"
    Cond,        // "$cond"
    IfNull,      // "$ifNull"
    Concat,      // "$concat"
    ToLower,     // "$toLower"
    ToUpper,     // "$toUpper"
    Substr,      // "$substr"
    Trim,        // "$trim"
    Split,       // "$split"
    Year,        // "$year"
    Month,       // "$month"
    DayOfMonth,  // "$dayOfMonth"
    Hour,        // "$hour"
    Minute,      // "$minute"
    Second,      // "$second"
    DayOfWeek,   // "$dayOfWeek"
    Mod,         // "$mod"
    Size,        // "$size"
    DateBucket,  // built by the pipeline parser for "$dateHistogram"
  };

  // The literal null.
  Expression() = default;
  static Expression literal(Json value);
  // A field reference to `path` (without the leading "$").
  static Expression field_ref(std::string path);
  // An operator with its compiled operands (the count its form requires:
  // 2 for "$subtract", 3 for "$cond" and "$substr", 1 for the one-operand
  // operators, any for "$add", "$multiply" and "$concat"). Precondition: `op`
  // is neither Literal, FieldRef nor DateBucket.
  static Expression make(Op op, std::vector<Expression> operands);
  // The date-histogram bucket of `operand`'s instant.
  static Expression date_bucket(Expression operand, DateInterval interval);

  Op op() const noexcept { return op_; }
  bool is_literal() const noexcept { return op_ == Op::Literal; }
  bool is_field_ref() const noexcept { return op_ == Op::FieldRef; }
  // The constant of a literal (null for other variants).
  const Json& literal_value() const noexcept { return literal_; }
  // The path of a field reference ("" for other variants).
  std::string_view path() const noexcept { return path_; }
  std::span<const Expression> operands() const noexcept { return operands_; }
  // The interval of a DateBucket.
  DateInterval interval() const noexcept { return interval_; }

  // The value for one document (owned). Never fails.
  Json eval(const Json& doc) const;
  // The numeric view of `eval(doc)`.
  std::optional<double> eval_num(const Json& doc) const;
  // The value for one document, borrowed where it can be.
  ValRef eval_ref(const Json& doc) const;

 private:
  Op op_ = Op::Literal;
  DateInterval interval_ = DateInterval::year();
  Json literal_;
  std::string path_;
  std::vector<Expression> operands_;
};

// The keyword of an operator ("$add", ...); "" for Literal, FieldRef and
// DateBucket.
std::string_view operator_keyword(Expression::Op op) noexcept;

// Compiles an expression (see Compiling above).
Result<Expression> parse_expression(const Json& spec);

// ---- the language's views and conversions ----

std::optional<double> numeric_view(const Json& value) noexcept;
std::optional<std::string> value_to_string(const Json& value);
// Appends the text view of `value` to `out`; false (nothing appended) for null.
bool append_value_text(const Json& value, std::string& out);
bool is_truthy(const Json& value) noexcept;
// True for a number written as the integer `n` (1, but not 1.0 or 1e0): the
// flags and directions of stage specifications.
bool is_integer_value(const Json& value, std::int64_t n) noexcept;
Json number_to_value(double x);

struct DateParts {
  std::int32_t year;
  std::uint32_t month, day, hour, minute, second;
  std::uint32_t day_of_week;  // 1 Sunday .. 7 Saturday

  friend bool operator==(const DateParts&, const DateParts&) = default;
};
std::optional<DateParts> parse_date_parts(const Json& value) noexcept;

}  // namespace halden::pipeline
