// Compiling expressions (see expression.h).
#include "pipeline/expression.h"

#include <array>


namespace halden::pipeline {

namespace {

using Op = Expression::Op;

// How an operator's operand is written.
enum class Form : std::uint8_t {
  List,    // an array of any length
  Pair,    // an array of exactly two
  Triple,  // an array of exactly three ("$substr")
  Cond,    // [if, then, else] or {if, then, else}
  Trim,    // a value, or {input: value}
  Unary,   // any value
};

struct Keyword {
  std::string_view name;
  Op op;
  Form form;
};

// Each operator appears exactly once, and `operator_keyword` scans this same table, so Literal,
// FieldRef and DateBucket have no keyword.
constexpr std::array<Keyword, 21> kKeywords = {{
    {"$add", Op::Add, Form::List},
    {"$subtract", Op::Subtract, Form::Pair},
    {"$multiply", Op::Multiply, Form::List},
    {"$divide", Op::Divide, Form::Pair},
    {"$cond", Op::Cond, Form::Cond},
    {"$ifNull", Op::IfNull, Form::Pair},
    {"$concat", Op::Concat, Form::List},
    {"$toLower", Op::ToLower, Form::Unary},
    {"$toUpper", Op::ToUpper, Form::Unary},
    {"$substr", Op::Substr, Form::Triple},
    {"$trim", Op::Trim, Form::Trim},
    {"$split", Op::Split, Form::Pair},
    {"$year", Op::Year, Form::Unary},
    {"$month", Op::Month, Form::Unary},
    {"$dayOfMonth", Op::DayOfMonth, Form::Unary},
    {"$hour", Op::Hour, Form::Unary},
    {"$minute", Op::Minute, Form::Unary},
    {"$second", Op::Second, Form::Unary},
    {"$dayOfWeek", Op::DayOfWeek, Form::Unary},
    {"$mod", Op::Mod, Form::Pair},
    {"$size", Op::Size, Form::Unary},
}};

const Keyword* find_keyword(std::string_view key) noexcept {
  // Keys without a leading "$" are rejected without a scan; the comparison is exact, so {"$Add":
  // [1]} is not an operator and stays a literal.
  if (key.empty() || key.front() != '$') return nullptr;
  for (const Keyword& k : kKeywords) {
    if (k.name == key) return &k;
  }
  return nullptr;
}

std::unexpected<Error> refuse(std::string_view keyword, std::string_view what) {
  std::string message(keyword);
  // The keyword and the fixed text are joined, as in "$split" + " requires an array".
  message += what;
  return fail(Error::InvalidPipeline(std::move(message)));
}

Result<std::vector<Expression>> compile_all(std::span<const Json> specs) {
  std::vector<Expression> out;
  out.reserve(specs.size());
  // The first failing element is returned at once, and the remaining specs are not compiled.
  for (const Json& spec : specs) out.push_back(HALDEN_TRY(parse_expression(spec)));
  return out;
}

// The operands of `keyword` written as `operand`, compiled.
Result<std::vector<Expression>> compile_operands(const Keyword& keyword, const Json& operand) {
  switch (keyword.form) {
    case Form::List:
      if (!operand.is_array()) return refuse(keyword.name, " requires an array");
      return compile_all(operand.as_array());
    case Form::Pair:
    case Form::Triple: {
      if (!operand.is_array()) return refuse(keyword.name, " requires an array");
      const std::size_t want = keyword.form == Form::Pair ? 2 : 3;
      // The array check comes before the count check: {"$mod": 5} gives "requires an array", while
      // {"$mod": [1]} gives "requires exactly 2 arguments".
      if (operand.size() != want) {
        return refuse(keyword.name, want == 2 ? " requires exactly 2 arguments"
                                              : " requires exactly 3 arguments");
      }
      return compile_all(operand.as_array());
    }
    case Form::Cond: {
      // An array of any other length is not an object, so [1, 2] falls through to the combined
      // message.
      if (operand.is_array() && operand.size() == 3) return compile_all(operand.as_array());
      if (!operand.is_object()) {
        return refuse(keyword.name, " requires array [if,then,else] or object {if,then,else}");
      }
      // All three are looked up before any is compiled, so a missing "else" is reported even when
      // "if" would fail to compile; the order if, then, else matches the operand indexes used by
      // `eval_ref`.
      const Json* parts[3] = {operand.get("if"), operand.get("then"), operand.get("else")};
      if (parts[0] == nullptr) return refuse(keyword.name, " requires 'if' field");
      if (parts[1] == nullptr) return refuse(keyword.name, " requires 'then' field");
      if (parts[2] == nullptr) return refuse(keyword.name, " requires 'else' field");
      std::vector<Expression> out;
      out.reserve(3);
      for (const Json* part : parts) out.push_back(HALDEN_TRY(parse_expression(*part)));
      return out;
    }
    case Form::Trim: {
      // A non-object operand, an array included, is itself the input; an array then compiles to a
      // literal array.
      const Json* input = &operand;
      if (operand.is_object()) {
        input = operand.get("input");
        if (input == nullptr) return refuse(keyword.name, " requires 'input' field");
      }
      std::vector<Expression> out;
      out.push_back(HALDEN_TRY(parse_expression(*input)));
      return out;
    }
    case Form::Unary: {
      std::vector<Expression> out;
      out.push_back(HALDEN_TRY(parse_expression(operand)));
      return out;
    }
  }
  // Only reached if `form` holds none of the six forms; it yields no operands.
  return std::vector<Expression>{};
}

}  // namespace

std::string_view operator_keyword(Expression::Op op) noexcept {
  for (const Keyword& k : kKeywords) {
    if (k.op == op) return k.name;
  }
  return {};
}

Result<Expression> parse_expression(const Json& spec) {
  if (spec.is_string()) {
    const std::string_view text = spec.as_string();
    // "$" alone becomes the empty path; a text without a leading "$" falls through to a literal.
    if (!text.empty() && text.front() == '$') {
      return Expression::field_ref(std::string(text.substr(1)));
    }
  } else if (spec.is_object() && spec.size() == 1) {
    const JsonMember& member = spec.as_object().member(0);
    if (const Keyword* keyword = find_keyword(member.key)) {
      return Expression::make(keyword->op, HALDEN_TRY(compile_operands(*keyword, member.value)));
    }
  }
  // Copies the whole value, so the elements of an array are kept as written and never compiled.
  return Expression::literal(spec);
}

}  // namespace halden::pipeline
