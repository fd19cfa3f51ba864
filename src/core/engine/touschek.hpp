#pragma once
/// Internal pieces of the Touschek lifetime figure, exposed for the tests.

namespace zolvex {

/// Fitted Touschek loss function F(xi) of the scaled acceptance xi = (delta_acc / (S gamma))^2:
/// ln(0.5772 / xi) - 1.5 below 0.0013, a degree-7 fit in ln(xi) below 10, and 1e-16 from 10 on.
double touschek_loss_function(double xi);

} // namespace zolvex
