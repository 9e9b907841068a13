/*
 * Builds the initialization objects of a graph file in file order, each a vector of values. Each
 * initialization's count is resolved against the objects built so far and charged to one value
 * budget shared by all of them. The vector is then filled either by calling a registry kernel once
 * per instance, with arguments evaluated for that instance, or by repeating one literal. The
 * finished object is appended and only then named in the variable table. Kernel exceptions become
 * load errors.
 */
#include "graph/init_objects.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <vector>

#include "graph/function_registry.hpp"
#include "logging/log.hpp"
#include "values/string_to_cmtype.hpp"

namespace arvex {

namespace {

Expected<CmTypes, LoadError> parse_init_literal(const ArgInit& arg) {
  LiteralResult parsed = string_to_cmtype(arg.type, arg.value);
  if (!parsed) {
    return Unexpected{fmt::format("No init function for type '{}' with value '{}': {}. Create an init function to handle this type.",
                                  arg.type, arg.value, parsed.error().details)};
  }
  return std::move(parsed).value();
}

// One instance's argument: "$index" and "$workers" first, then variables, then literals.
Expected<CmTypes, LoadError> evaluate_init_arg(const ArgInit& arg, std::size_t instance, std::size_t workers,
                                               const InitObjects& objects, const VariableTable& variables) {
  // These two names are checked before variables, so the variables of the same names are never
  // read here. For a count of 4, instance is 0, 1, 2 and 3 in turn.
  if (arg.value == "$index") return CmTypes::make_usize(instance);
  if (arg.value == "$workers") return CmTypes::make_usize(workers);
  auto first = first_value_of(arg.value, objects, variables);
  if (!first) return Unexpected{std::move(first).error()};
  // A name that finds an object gives the value that first_value_of points to. A value that finds
  // none is parsed as a literal.
  if (*first != nullptr) return **first;
  return parse_init_literal(arg);
}

// Kernels report bad input by throwing; at load time that is the file's fault, not a reason to
// take the program down with an escaping exception.
Expected<void, std::string> call_init_function(KernelFn kernel, const std::vector<CmTypes>& args, CmTypes& result) {
  try {
    // The kernel gets the argument array and its length, and writes its result through the
    // pointer.
    kernel(args.data(), args.size(), &result);
    return {};
  } catch (const std::exception& e) {
    return Unexpected{std::string(e.what())};
  } catch (...) {
    return Unexpected{std::string("unknown exception")};
  }
}

}  // namespace

Expected<void, LoadError> build_init_objects(const std::vector<InitJson>& initializations, VariableTable& variables,
                                             InitObjects& objects, std::size_t workers, std::size_t max_values) {
  // With a budget of 100, a first count of 60 leaves 40, and a following count of 50 fails.
  std::size_t values_left = max_values;
  for (const InitJson& init : initializations) {
    ARVEX_DEBUG_PRINT("Initializing object: {}", init.name);
    auto count = resolve(init.factor, objects, variables, workers);
    if (!count) return Unexpected{std::move(count).error()};
    // Checked before subtracting, so values_left cannot wrap.
    if (*count > values_left) {
      return Unexpected{fmt::format("Initialization '{}' asks for {} values; at most {} are supported in all "
                                    "initializations, {} are left",
                                    init.name, *count, max_values, values_left)};
    }
    values_left -= *count;

    std::vector<CmTypes> object;
    if (init.function) {
      const auto kernel = function_registry::lookup(*init.function);
      if (!kernel) return Unexpected{fmt::format("Function '{}' not found in registry", *init.function)};
      object.reserve(*count);
      std::vector<CmTypes> call_args;
      // Arguments are evaluated again for each instance, because "$index" differs per instance.
      for (std::size_t i = 0; i < *count; ++i) {
        call_args.clear();
        for (const ArgInit& arg : init.args) {
          auto value = evaluate_init_arg(arg, i, workers, objects, variables);
          if (!value) return Unexpected{std::move(value).error()};
          call_args.push_back(std::move(value).value());
        }
        CmTypes result;
        if (auto called = call_init_function(*kernel, call_args, result); !called) {
          return Unexpected{fmt::format("Init function '{}' of '{}' failed at instance {}: {}", *init.function,
                                        init.name, i, called.error())};
        }
        object.push_back(std::move(result));
      }
    } else {
      // Only the first argument is used, and it is always parsed as a literal, never looked up as
      // a variable. A count of 0 gives an empty object.
      if (init.args.empty()) {
        return Unexpected{fmt::format("Initialization '{}' has neither a function nor an argument to take its value from",
                                      init.name)};
      }
      auto value = parse_init_literal(init.args.front());
      if (!value) return Unexpected{std::move(value).error()};
      object.assign(*count, *value);
    }
    // The index is the slot the object is about to take. The name is entered only after the object
    // is built, so an initialization cannot refer to itself. A repeated name then refers to the
    // newer object.
    variables.insert_or_assign(init.name, objects.size());
    objects.push_back(std::move(object));
  }
  return {};
}

}  // namespace arvex
