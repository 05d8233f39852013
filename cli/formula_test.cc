/*
 * Checks the formula parser from text to terms, mostly with tables that pair a formula with the
 * fields or the failure it should give. Tests parse into a Formula, assert success or refusal, and
 * compare fields, with termNames turning terms into short strings where that is enough. Class
 * variables are handled in a second step, mergeClassRepeats, which works on an already parsed
 * Formula. Further tests hold the limits on terms and nesting, the expansion of long chains, and
 * the positions in messages.
 */
#include "cli/formula.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace clustfit::cli {
namespace {

// Terms written as "a:b" strings for compact expectations.
std::vector<std::string> termNames(const Formula& formula) {
  // Joining with ':' keeps the order of the variables and their repeats, so {"a", "b", "a"}
  // becomes "a:b:a". A name that itself holds ':' would look like a crossing here.
  std::vector<std::string> names;
  for (const FormulaTerm& term : formula.terms) {
    std::string name;
    for (const std::string& variable : term) name += (name.empty() ? "" : ":") + variable;
    names.push_back(name);
  }
  return names;
}

TEST(Formula, ParsesTermsInterceptAndResponse) {
  struct Case {
    const char* text;
    const char* response;
    const char* trials;
    bool intercept;
    std::vector<std::string> terms;
    std::vector<std::string> classMarked;
  };
  // The rows also fix how operators bind: in `a*b:c` the ':' goes first, so a is crossed with b:c
  // and gives a, b:c, a:b:c. In `(a + b)*(a + b)` the main effects a and b come first, then the
  // products a:a, a:b, b:a, b:b, where b:a falls away as a repeat of a:b.
  const Case cases[] = {
      {"y ~ a + b + a:b", "y", "", true, {"a", "b", "a:b"}, {}},
      {"y~a*b", "y", "", true, {"a", "b", "a:b"}, {}},
      {"y ~ a*b*c", "y", "", true, {"a", "b", "c", "a:b", "a:c", "b:c", "a:b:c"}, {}},
      {"y ~ x + a*b", "y", "", true, {"x", "a", "b", "a:b"}, {}},
      {"y ~ a:b + x", "y", "", true, {"a:b", "x"}, {}},
      {"y ~ (a + b)*c", "y", "", true, {"a", "b", "c", "a:c", "b:c"}, {}},
      {"y ~ a*b:c", "y", "", true, {"a", "b:c", "a:b:c"}, {}},
      {"y ~ x - 1", "y", "", false, {"x"}, {}},
      {"y ~ 0 + x", "y", "", false, {"x"}, {}},
      {"y ~ x + 0", "y", "", false, {"x"}, {}},
      {"y ~ -1 + x", "y", "", false, {"x"}, {}},
      {"y ~ 1", "y", "", true, {}, {}},
      {"y ~ a*b - a:b", "y", "", true, {"a", "b"}, {}},
      {"y ~ a + b + a + b:a + a:b", "y", "", true, {"a", "b", "b:a"}, {}},
      // Crossing a variable with itself multiplies: a:a is a squared, a*a is a + a:a.
      {"y ~ a:a", "y", "", true, {"a:a"}, {}},
      {"y ~ a*a", "y", "", true, {"a", "a:a"}, {}},
      {"y ~ a:a + a:a + a", "y", "", true, {"a:a", "a"}, {}},
      {"y ~ a:b:a + b:a:a", "y", "", true, {"a:b:a"}, {}},
      {"y ~ (a + b)*(a + b)", "y", "", true, {"a", "b", "a:a", "a:b", "b:b"}, {}},
      // Computed terms are named as written.
      {"y ~ agec + I(agec^2)", "y", "", true, {"agec", "I(agec^2)"}, {}},
      {"y ~ I(log(x + 1)) * g", "y", "", true, {"I(log(x + 1))", "g", "I(log(x + 1)):g"}, {}},
      {"y ~ I((a - b) / `my c`)", "y", "", true, {"I((a - b) / `my c`)"}, {}},
      {"y ~ C(trt)*x + C(g)", "y", "", true, {"trt", "x", "trt:x", "g"}, {"trt", "g"}},
      {"events / trials ~ dose", "events", "trials", true, {"dose"}, {}},
      {"C(y) ~ x", "y", "", true, {"x"}, {"y"}},
      {" \ty\n~\tx.1 +  x_2 ", "y", "", true, {"x.1", "x_2"}, {}},
      {"`my y` ~ `my var` + `C`", "my y", "", true, {"my var", "C"}, {}},
      {"y ~ C + C(C)", "y", "", true, {"C"}, {"C"}},
      {"gr\xC3\xB6\xC3\x9F"
       "e ~ x",
       "gr\xC3\xB6\xC3\x9F"
       "e",
       "",
       true,
       {"x"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Formula formula;
    const InputStatus status = parseFormula(c.text, &formula);
    // An assertion rather than an expectation, because the fields are only worth comparing after a
    // successful parse. It ends the whole test, so the cases after a failing one do not run.
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(formula.response, c.response);
    EXPECT_EQ(formula.trials, c.trials);
    EXPECT_EQ(formula.eventsTrials(), std::string(c.trials) != "");
    EXPECT_EQ(formula.intercept, c.intercept);
    EXPECT_EQ(termNames(formula), c.terms);
    EXPECT_EQ(formula.classMarked, c.classMarked);
  }
}

TEST(Formula, ComputedTermsKeepTheirExpressionAndInputs) {
  Formula formula;
  // The third term uses I(agec^2) again inside a crossing, yet `computed` must stay at two
  // entries. In the second expression x is used twice but listed once, and log is a function, so
  // the inputs are x and z.
  ASSERT_TRUE(parseFormula("y ~ I(agec^2) + I(log(x) - x*z) + I(agec^2):g", &formula).ok());
  ASSERT_EQ(formula.computed.size(), 2u);
  EXPECT_EQ(formula.computed[0].name, "I(agec^2)");
  EXPECT_EQ(formula.computed[0].expression, "agec^2");
  EXPECT_EQ(formula.computed[0].inputs, (std::vector<std::string>{"agec"}));
  EXPECT_EQ(formula.computed[1].name, "I(log(x) - x*z)");
  EXPECT_EQ(formula.computed[1].inputs, (std::vector<std::string>{"x", "z"}));
}

TEST(Formula, ClassVariablesHaveNoPowers) {
  struct Case {
    const char* text;
    std::vector<std::string> classNames;
    std::vector<std::string> terms;
  };
  // `g*x*g` also yields g:g and g:x:g when parsed. With g as a class variable these shrink to g
  // and g:x, which are already there, so g, x, g:x remain. In `g:x:g + x:g` the first term shrinks
  // to g:x and the second goes as its repeat. x:x stays because x is not in classNames.
  const Case cases[] = {
      {"y ~ g:g", {"g"}, {"g"}},
      {"y ~ g*g + x:x", {"g"}, {"g", "x:x"}},
      {"y ~ g:x:g + x:g", {"g"}, {"g:x"}},
      {"y ~ g*x*g", {"g"}, {"g", "x", "g:x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Formula formula;
    ASSERT_TRUE(parseFormula(c.text, &formula).ok());
    formula.mergeClassRepeats(c.classNames);
    EXPECT_EQ(termNames(formula), c.terms);
  }
}

// Found by fuzzing: a crossing of many variables once took time quadratic in its terms, and
// crossings of up to 10000 terms took a fuzzer's whole time.
TEST(Formula, LongCrossingsExpandOrAreRefused) {
  Formula formula;
  ASSERT_TRUE(parseFormula("y ~ a*b*c*d*e*f*g*h*i", &formula).ok());
  EXPECT_EQ(formula.terms.size(), 511u);  // every non-empty subset of 9 variables
  EXPECT_EQ(formula.terms.back().size(), 9u);
  // Ten variables have 2^10 - 1 = 1023 non-empty subsets, just past the limit of 1000, while nine
  // stay at 511.
  const InputStatus refused = parseFormula("y ~ a*b*c*d*e*f*g*h*i*j", &formula);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("more than 1000 terms"), std::string::npos);
  std::string sum = "y ~ a*b*c*d*e*f*g*h*i";
  // The limit also holds for the whole sum: the two crossings have 511 terms each and share no
  // variable, so 1022 distinct terms would result although neither crossing is too long alone.
  sum += " + n*o*p*q*r*s*t*u*v";
  EXPECT_NE(parseFormula(sum, &formula).message().find("more than 1000 terms"), std::string::npos);
}

// Found by fuzzing: every step of a long crossing or interaction once rebuilt and compared every
// term so far, so that formulas of a few thousand characters took minutes.
TEST(Formula, LongChainsExpandInFullAndSoon) {
  auto repeat = [](const std::string& item, const char* joint, int times) {
    std::string text = item;
    for (int i = 1; i < times; ++i) text += joint + item;
    return text;
  };
  auto count = [](const FormulaTerm& term, const std::string& name) {
    return std::count(term.begin(), term.end(), name);
  };
  Formula formula;
  // a*a*...*a: the powers of a from 1 to 999, lowest first.
  ASSERT_TRUE(parseFormula("y ~ " + repeat("a", "*", 999), &formula).ok());
  // Equal powers merge as the chain grows, so 999 factors give 999 terms and stay just under the
  // limit of 1000.
  ASSERT_EQ(formula.terms.size(), 999u);
  for (size_t k = 0; k < formula.terms.size(); ++k) {
    ASSERT_EQ(count(formula.terms[k], "a"), static_cast<int64_t>(k + 1)) << k;
    ASSERT_EQ(formula.terms[k].size(), k + 1) << k;
  }
  // (b+c):(b+c):... 300 times: b^(300-i) c^i for i from 0 to 300, as the left terms come first.
  ASSERT_TRUE(parseFormula("y ~ " + repeat("(b+c)", ":", 300), &formula).ok());
  ASSERT_EQ(formula.terms.size(), 301u);
  for (size_t i = 0; i < formula.terms.size(); ++i) {
    ASSERT_EQ(formula.terms[i].size(), 300u) << i;
    ASSERT_EQ(count(formula.terms[i], "c"), static_cast<int64_t>(i)) << i;
  }
  // The powers of a, each then crossed with b 300 times, written a's first.
  ASSERT_TRUE(
      parseFormula("y ~ (" + repeat("a", "*", 100) + "):" + repeat("b", ":", 300), &formula).ok());
  ASSERT_EQ(formula.terms.size(), 100u);
  for (size_t k = 0; k < formula.terms.size(); ++k) {
    const FormulaTerm& term = formula.terms[k];
    ASSERT_EQ(term.size(), k + 1 + 300) << k;
    ASSERT_EQ(count(term, "a"), static_cast<int64_t>(k + 1)) << k;
    // The counts alone would also pass for mixed factors; this checks that the k + 1 copies of a
    // stand before the 300 copies of b.
    ASSERT_TRUE(std::all_of(term.begin(), term.begin() + k + 1, [](const std::string& name) {
      return name == "a";
    })) << k;
  }
  // A long interaction of distinct variables is one term in the order written.
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back("v" + std::to_string(i));
  std::string chain = "y ~ " + names[0];
  for (size_t i = 1; i < names.size(); ++i) chain += ":" + names[i];
  ASSERT_TRUE(parseFormula(chain, &formula).ok());
  ASSERT_EQ(formula.terms.size(), 1u);
  EXPECT_EQ(formula.terms[0], names);
  EXPECT_EQ(formula.termVariables(), names);
  // Many repeats of a term already in a long sum.
  ASSERT_TRUE(parseFormula("y ~ a*b*c*d*e*f*g*h*i + " + repeat("b:a", "+", 500), &formula).ok());
  // b:a is the same term as the a:b of the crossing, so 500 more of them add nothing to its 511
  // terms.
  EXPECT_EQ(formula.terms.size(), 511u);
}

// Found by reading the parser: terms are told apart by their names, not by a joined text, so a
// backquoted name holding a NUL byte is not the interaction of the names on either side of it.
TEST(Formula, NamesWithAnyBytesKeepTheirTermsApart) {
  // The length is given because the constructor from a plain C string would stop at the NUL and
  // leave only "a".
  const std::string joined("a\0b", 3);
  Formula formula;
  ASSERT_TRUE(parseFormula("y ~ `" + joined + "` + a:b", &formula).ok());
  EXPECT_EQ(formula.terms, (std::vector<FormulaTerm>{{joined}, {"a", "b"}}));
  // Naming a as a class variable must leave both terms: the three-byte name is a different
  // variable, and a:b holds a only once.
  formula.mergeClassRepeats({"a"});
  EXPECT_EQ(formula.terms, (std::vector<FormulaTerm>{{joined}, {"a", "b"}}));
}

TEST(Formula, DeepNestingIsRefusedNotRecursedInto) {
  Formula formula;
  const std::string deep = "y ~ " + std::string(5000, '(') + "x" + std::string(5000, ')');
  const InputStatus status = parseFormula(deep, &formula);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message().find("nested too deeply"), std::string::npos);
  // Parentheses inside I(...) get a case of their own, since the refusal above only shows that
  // groups of terms are bounded.
  const std::string computed =
      "y ~ I(" + std::string(5000, '(') + "x" + std::string(5000, ')') + ")";
  EXPECT_NE(parseFormula(computed, &formula).message().find("nested too deeply"),
            std::string::npos);
}

TEST(Formula, TermVariablesInFirstAppearanceOrder) {
  Formula formula;
  ASSERT_TRUE(parseFormula("y ~ b:a + c + a", &formula).ok());
  EXPECT_EQ(formula.termVariables(), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(Formula, MalformedFormulasGivePositions) {
  struct Case {
    const char* text;
    const char* message;
    int64_t position;
  };
  // Positions count from the start of the whole formula, even inside I(...): in `y ~ I(x^)` the
  // ')' that ends the expression is character 8. Input that ends too early reports its length, so
  // `y ~ a +` with 7 characters gives 7. An unclosed backquote or I( reports where it opened
  // instead, while an unclosed C( or group reports the end.
  const Case cases[] = {
      {"y ~ (a))", "unexpected ')' at position 7", 7},
      {"y ~ a +", "unexpected end of formula at position 7", 7},
      {"y ~ a + + b", "unexpected '+' at position 8", 8},
      {"y a", "unexpected 'a' at position 2", 2},
      {"y", "missing '~' after the response at position 1", 1},
      {"~ x", "missing response before '~' at position 0", 0},
      {"", "empty formula at position 0", 0},
      {"y ~ x + 2", "unexpected '2' at position 8", 8},
      {"y ~ (x + 1)", "unexpected '1' at position 9", 9},
      {"y ~ C(x", "unexpected end of formula at position 7", 7},
      {"y ~ C()", "expected a variable name at position 6", 6},
      {"y ~ `open", "unterminated backquoted name starting at position 4", 4},
      {"y ~ ``", "empty backquoted name at position 4", 4},
      {"y ~ a / b", "unexpected '/' at position 6", 6},
      {"y ~ a $ b", "unexpected '$' at position 6", 6},
      {"y ~ a:(b", "unexpected end of formula at position 8", 8},
      {"y ~ I(x^)", "in I(x^): unexpected end of expression at position 8", 8},
      {"y ~ I(x + ", "unclosed 'I(' at position 4", 4},
      {"y ~ I(cos(x))",
       "in I(cos(x)): unknown function 'cos' (use log, exp, sqrt or abs) at position 6",
       6},
      {"y ~ I(x $ 2)", "in I(x $ 2): unexpected '$' at position 8", 8},
      {"y ~ I(1.2.3)", "in I(1.2.3): malformed number '1.2.3' at position 6", 6},
      {"I(y) ~ x", "the response cannot be a computed term at position 0", 0},
      // Positions count characters, not bytes: "é" is one character.
      {"\xC3\xA9 ~ )", "unexpected ')' at position 4", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Formula formula;
    const InputStatus status = parseFormula(c.text, &formula);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(status.position(), c.position);
  }
}

}  // namespace
}  // namespace clustfit::cli
