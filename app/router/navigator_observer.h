#pragma once
// What the router tells the observers it was handed: a page came on top
// (pushed, or the new page of a go or replace) and a page was popped.

#include <string>

namespace norvo {

struct RoutePage;

class NavigatorObserver {
 public:
  virtual ~NavigatorObserver() = default;
  // `page` is now on top; `previous` is the page that was on top before and
  // is now covered under it, or none (the stack was empty, or the page on
  // top gave way to `page`).
  virtual void didPush(const RoutePage& page, const RoutePage* previous) = 0;
  // `page` left the stack; `uncovered` is the page now on top, or none.
  virtual void didPop(const RoutePage& page, const RoutePage* uncovered) = 0;
};

}  // namespace norvo
