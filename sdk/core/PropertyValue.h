#pragma once

#include "sdk/core/CoreExport.h"
#include "sdk/core/NumberText.h"

#include <Eigen/Core>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Velkaron {

/// Text conversion of the value types that Properties store.
///
/// Numbers are written and read by NumberText: the shortest text that reads back to the same
/// value, in C notation whatever the locale, so doubles and floats round-trip exactly. Booleans are "1"/"0" (reading also takes "true",
/// "false"). Enumerations are stored as their integer value. Eigen vectors and matrices are
/// their coefficients separated by blanks, row by row. std::vector<T> of numbers is blank
/// separated; std::vector<std::string> is one element per line, each line ending in a line
/// break; a backslash or line break inside an element is written as \\ or \n.
template <typename T, typename Enable = void>
struct PropertyValue;

namespace Detail {
VELKARON_CORE_EXPORT std::optional<bool> parseBool(std::string_view text);
/// Splits at blanks (AsciiText::isBlank), skipping empty pieces.
VELKARON_CORE_EXPORT std::vector<std::string_view> splitBlanks(std::string_view text);
/// Whether a piece of `text` (split at blanks) reads as a number that is not finite: "1 nan 0"
/// does, "1 2 3" and "name" do not.
VELKARON_CORE_EXPORT bool holdsNonFiniteNumber(std::string_view text);
}  // namespace Detail

template <>
struct VELKARON_CORE_EXPORT PropertyValue<bool> {
  static std::string toText(bool v) { return v ? "1" : "0"; }
  static std::optional<bool> fromText(std::string_view t) { return Detail::parseBool(t); }
  static const char* typeName() { return "bool"; }
};

template <typename T>
struct VELKARON_CORE_EXPORT PropertyValue<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string toText(T v) {
    if constexpr (std::is_signed_v<T>)
      return NumberText::format(static_cast<long long>(v));
    else
      return NumberText::format(static_cast<unsigned long long>(v));
  }
  static std::optional<T> fromText(std::string_view t) {
    if constexpr (std::is_signed_v<T>) {
      auto v = NumberText::parseInteger(t);
      if (!v || *v < static_cast<long long>(std::numeric_limits<T>::min()) ||
          *v > static_cast<long long>(std::numeric_limits<T>::max()))
        return std::nullopt;
      return static_cast<T>(*v);
    } else {
      auto v = NumberText::parseUnsigned(t);
      if (!v || *v > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
        return std::nullopt;
      return static_cast<T>(*v);
    }
  }
  static const char* typeName() { return std::is_signed_v<T> ? "int" : "uint"; }
};

template <typename T>
struct VELKARON_CORE_EXPORT PropertyValue<T, std::enable_if_t<std::is_enum_v<T>>> {
  using U = std::underlying_type_t<T>;
  static std::string toText(T v) { return PropertyValue<U>::toText(static_cast<U>(v)); }
  static std::optional<T> fromText(std::string_view t) {
    auto v = PropertyValue<U>::fromText(t);
    return v ? std::optional<T>(static_cast<T>(*v)) : std::nullopt;
  }
  static const char* typeName() { return "int"; }
};

template <>
struct VELKARON_CORE_EXPORT PropertyValue<double> {
  static std::string toText(double v) { return NumberText::format(v); }
  static std::optional<double> fromText(std::string_view t) { return NumberText::parseDouble(t); }
  static const char* typeName() { return "double"; }
};

template <>
struct VELKARON_CORE_EXPORT PropertyValue<float> {
  static std::string toText(float v) { return NumberText::format(v); }
  static std::optional<float> fromText(std::string_view t) { return NumberText::parseFloat(t); }
  static const char* typeName() { return "float"; }
};

template <>
struct VELKARON_CORE_EXPORT PropertyValue<std::string> {
  static std::string toText(const std::string& v) { return v; }
  static std::optional<std::string> fromText(std::string_view t) { return std::string(t); }
  static const char* typeName() { return "string"; }
};

template <typename Scalar, int Rows, int Cols, int Options, int MaxRows, int MaxCols>
struct VELKARON_CORE_EXPORT PropertyValue<Eigen::Matrix<Scalar, Rows, Cols, Options, MaxRows, MaxCols>> {
  using M = Eigen::Matrix<Scalar, Rows, Cols, Options, MaxRows, MaxCols>;
  static_assert(Rows > 0 && Cols > 0, "only fixed-size Eigen matrices are stored");
  static std::string toText(const M& m) {
    std::string text;
    for (int r = 0; r < Rows; ++r)
      for (int c = 0; c < Cols; ++c) {
        if (!text.empty())
          text += ' ';
        text += PropertyValue<Scalar>::toText(m(r, c));
      }
    return text;
  }
  static std::optional<M> fromText(std::string_view t) {
    auto pieces = Detail::splitBlanks(t);
    if (pieces.size() != static_cast<size_t>(Rows * Cols))
      return std::nullopt;
    M m;
    for (int r = 0; r < Rows; ++r)
      for (int c = 0; c < Cols; ++c) {
        auto v = PropertyValue<Scalar>::fromText(pieces[r * Cols + c]);
        if (!v)
          return std::nullopt;
        m(r, c) = *v;
      }
    return m;
  }
  static std::string typeName() {
    return Cols == 1 ? "vec" + std::to_string(Rows) : "mat" + std::to_string(Rows) + "x" + std::to_string(Cols);
  }
};

template <typename T>
struct VELKARON_CORE_EXPORT PropertyValue<std::vector<T>, std::enable_if_t<std::is_arithmetic_v<T>>> {
  static std::string toText(const std::vector<T>& v) {
    std::string text;
    for (const T& x : v) {
      if (!text.empty())
        text += ' ';
      text += PropertyValue<T>::toText(x);
    }
    return text;
  }
  static std::optional<std::vector<T>> fromText(std::string_view t) {
    std::vector<T> out;
    for (auto piece : Detail::splitBlanks(t)) {
      auto v = PropertyValue<T>::fromText(piece);
      if (!v)
        return std::nullopt;
      out.push_back(*v);
    }
    return out;
  }
  static const char* typeName() { return "list"; }
};

template <>
struct VELKARON_CORE_EXPORT PropertyValue<std::vector<std::string>> {
  static std::string toText(const std::vector<std::string>& v);
  static std::optional<std::vector<std::string>> fromText(std::string_view t);
  static const char* typeName() { return "stringlist"; }
};

}  // namespace Velkaron
