#pragma once
// Start-up of the main engine's stores and long-lived services: named steps
// run one after another, each awaited; the first failure ends the run.

#include <QCoroTask>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvo {

struct BootstrapStep {
  std::string name;
  std::function<QCoro::Task<>()> run;
};

// A step failed; what() is "<step name>: <cause>".
class BootstrapError : public std::runtime_error {
 public:
  BootstrapError(std::string step, const std::string& cause)
      : std::runtime_error(step + ": " + cause), step_(std::move(step)) {}
  const std::string& step() const { return step_; }

 private:
  std::string step_;
};

// The steps of a start-up, in order.
std::vector<BootstrapStep> bootstrapSteps();

// Runs the steps in order; throws BootstrapError for the first that fails,
// and the steps after it do not run.
QCoro::Task<> runBootstrapSteps(std::vector<BootstrapStep> steps);

QCoro::Task<> bootstrapVirorEve();

}  // namespace norvo
