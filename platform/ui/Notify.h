// SPDX-License-Identifier: GPL-3.0-or-later
// Desktop notifications (org.freedesktop.Notifications on the session bus), for what happens
// while only the panel icon is up.
#pragma once

#include <QString>
#include <functional>

// Shows `body` under `summary` as a desktop notification; where no notification server answers,
// shows it in a box (ShowMessage) instead, so that it is never lost.
void Notify(const QString& summary, const QString& body);

// A notification with one button, `action`: `onAction` runs when the user presses it. Where no
// notification server answers, asks with a Yes/No box instead (Yes: `onAction`).
void NotifyWithAction(const QString& summary, const QString& body, const QString& action,
                      std::function<void()> onAction);

// Whether a notification server answers on the session bus.
bool NotificationsAvailable();
