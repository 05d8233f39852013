# Times geepack's ordgee, the nearest open-source peer of a log odds ratio fit, on a binary
# response of bench/alr_bench.sh's data (columns id, t, x1..x8, g, y as gen_clustered writes
# them) with one exchangeable log odds ratio. ordgee estimates the odds ratio by its own second
# equation, so its alpha is close to, not equal to, clustfit's; only its time is compared.
# Usage: Rscript alr_ordgee.R CSV
# Prints one line "ordgee read_s fit_s total_s log_odds_ratio".
t_start <- proc.time()[["elapsed"]]
suppressPackageStartupMessages(library(geepack))
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1) stop("usage: alr_ordgee.R CSV")

t0 <- proc.time()[["elapsed"]]
d <- read.csv(args[1])
t_read <- proc.time()[["elapsed"]] - t0

t0 <- proc.time()[["elapsed"]]
d$wave <- d$t + 1L  # geepack waves are 1-based positions in the cluster
fit <- ordgee(ordered(y) ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + t, id = d$id,
              waves = d$wave, data = d, mean.link = "logit", corstr = "exchangeable",
              control = geese.control(epsilon = 1e-7, maxit = 100))
t_fit <- proc.time()[["elapsed"]] - t0

cat(sprintf("ordgee %.3f %.3f %.3f %.6f\n", t_read, t_fit,
            proc.time()[["elapsed"]] - t_start, fit$alpha[[1]]))
