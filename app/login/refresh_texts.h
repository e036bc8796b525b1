#pragma once
// Reloads the numbered texts of an element tree after a language change: every element below the root
// (the root itself not), depth first, children in the order they were added.
class CWindowLessElement;

void RefreshElementTexts(CWindowLessElement* root);
