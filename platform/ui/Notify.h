// SPDX-License-Identifier: GPL-3.0-or-later
// Desktop notifications (org.freedesktop.Notifications on the session bus), for what happens
// while only the panel icon is up.
#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <functional>

// Shows `body` under `summary` as a desktop notification; where no notification server answers,
// shows it in a box (ShowMessage) instead, so that it is never lost.
void Notify(const QString& summary, const QString& body);

// A notification shown by NotifyWithAction, for withdrawing it; 0 is none. Ours, never reused
// while the program runs (the server's own number comes later, and only from a server).
using NotificationId = quint64;

// How long a notification with a button stays up where the server lets it expire: long enough
// to be seen on coming back to the desk, short enough not to outlive what it offers for long.
inline constexpr int kActionExpireMs = 5 * 60 * 1000;

// A notification with one button, `action`: `onAction` runs when the user presses it, unless it
// was withdrawn (CloseNotification) before. Where no notification server answers, asks with a
// Yes/No box instead (Yes: `onAction`, unless withdrawn while the box was up). The server lets
// it expire after `expireMs` (negative: its own default; 0: never).
NotificationId NotifyWithAction(const QString& summary, const QString& body, const QString& action,
                                std::function<void()> onAction, int expireMs = kActionExpireMs);

// Withdraws a notification of NotifyWithAction: its button does nothing from now on, and the
// server is asked to close it (as soon as it has told its number, when it has not yet). Nothing
// for 0 or one that is closed already.
void CloseNotification(NotificationId id);

// Withdraws them before the program goes: the requests for the server are on the bus when it
// returns (it waits at most `limit` for the bus daemon to have taken them). A notification whose
// number the server has not told yet stays.
void CloseNotificationsNow(const QList<NotificationId>& ids, std::chrono::milliseconds limit);

// Whether a notification server answers on the session bus.
bool NotificationsAvailable();
