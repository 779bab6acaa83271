// SPDX-License-Identifier: GPL-3.0-or-later
// Long work off the window thread: the windows go on repainting, moving and answering while it
// runs, as they do while a modal dialog is up.
#pragma once

#include <QEventLoop>
#include <QThread>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

// Runs `work` on a thread of its own and returns its result once it has ended; meanwhile the
// window thread's event loop goes on. An exception that leaves `work` is thrown again here.
//
// Events keep coming while it waits, so a handler that calls it can be entered again: the caller
// keeps whatever must not start twice from starting (see TForm1::busy).
template <typename Work>
std::invoke_result_t<Work> WhileEventsRun(Work work) {
  using Result = std::invoke_result_t<Work>;
  std::exception_ptr failure;
  std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
  QThread* thread = QThread::create([&] {
    try {
      if constexpr (std::is_void_v<Result>) {
        work();
      } else {
        result.emplace(work());
      }
    } catch (...) {
      failure = std::current_exception();
    }
  });
  QEventLoop loop;
  // Queued: a thread that ends before the loop runs still ends the wait, once it runs.
  QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
  thread->start();
  loop.exec(QEventLoop::AllEvents);
  thread->wait();
  delete thread;
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}
