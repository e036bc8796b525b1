/*
 * Each descendant reloads its own text before the walk enters its children.
 */
#include "app/login/refresh_texts.h"

#include "uikit/element.h"

void RefreshElementTexts(CWindowLessElement* root) {
  if (root == nullptr) return;
  for (CWindowLessElement* child : root->children) {
    child->OnLanguageChanged();
    RefreshElementTexts(child);
  }
}
