#pragma once
// The built-in window-title rules: a title that equals a rule's source, unit for unit, is shown as
// the rule's replacement.
#include <string>
#include <utility>
#include <vector>

// First the source (the whole title), then the replacement (never empty).
using TitleRule = std::pair<std::wstring, std::wstring>;

extern std::vector<TitleRule> TitleRules;

// The replacement of the first rule whose source equals the title; empty when none does.
std::wstring FindTitleRule(const std::wstring& title);
