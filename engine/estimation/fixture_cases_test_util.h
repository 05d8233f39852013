// Reference initial models of the shared fixture cases: each case's request and the maximum-
// likelihood estimates, observed-information standard errors and scale of its independence
// model (R glm / MASS::glm.nb and an independent numpy implementation), and for the cases
// without a subject the fit statistics. Numbers copied from the fixtures' cases.json.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace clustfit::estimation::testing {

inline constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

struct ExpectedParameter {
  double estimate;
  double standardError;
  bool aliased;
};

struct ExpectedStatistics {
  double minus2LogLikelihood;
  double aic;
  double aicc;
  double bic;
  double deviance;
  double pearsonChiSquare;
};

struct FixtureCase {
  const char* id;
  const char* data;
  const char* response;  // the events variable of an events/trials response
  const char* trials;
  std::vector<std::string> classVariables;
  std::vector<std::string> effects;  // "a*b" is the interaction of a and b
  bool intercept;
  const char* distribution;
  const char* link;
  const char* subject;
  const char* weight;
  const char* frequency;
  const char* offset;
  const char* eventLevel;
  int64_t observationsUsed;
  std::vector<ExpectedParameter> parameters;  // design order
  double scale;                               // kNone without a scale parameter
  bool hasStatistics;
  ExpectedStatistics statistics;
};

inline const std::vector<FixtureCase>& fixtureCases() {
  static const std::vector<FixtureCase> cases = {
      {"seiz_pois_exch_offset", "seizure_long.csv", "y", nullptr, {"trt"}, {"trt", "after", "trt*after", "lage"}, true, "poisson", "log", "id", nullptr, nullptr, "logweeks", nullptr, 295,
       {{2.8976944815293724, 0.22116287186253236, false},
        {-0.008955708957600911, 0.046796733646329886, false},
        {0.0, 0.0, true},
        {0.007110238182509359, 0.04507231679016408, false},
        {0.10472578576434785, 0.06503038479509214, false},
        {0.0, 0.0, true},
        {-0.46182499439276276, 0.06674265344001411, false}},
       kNone, false, {}},
      {"epil_pois_unstr", "epil.csv", "y", nullptr, {"trt"}, {"trt", "lbase", "lage", "V4"}, true, "poisson", "log", "subject", nullptr, nullptr, nullptr, nullptr, 236,
       {{1.7295002269536115, 0.03979795707919054, false},
        {0.016853944267872678, 0.0482041372341568, false},
        {0.0, 0.0, true},
        {1.2242220185867454, 0.032531116531437594, false},
        {0.5788243081030591, 0.10998496560735149, false},
        {-0.15976960057667458, 0.05458370998746961, false}},
       kNone, false, {}},
      {"epil_pois_mdep2", "epil.csv", "y", nullptr, {"trt", "period"}, {"trt", "period", "trt*period", "lbase"}, true, "poisson", "log", "subject", nullptr, nullptr, nullptr, nullptr, 236,
       {{1.4934889346064584, 0.07243347835673493, false},
        {0.19957489927134772, 0.09639620858265431, false},
        {0.0, 0.0, true},
        {0.24595822908038098, 0.09255858039065278, false},
        {0.22698232762137532, 0.09294681238328406, false},
        {0.19189100781010507, 0.09368002068715771, false},
        {0.0, 0.0, true},
        {-0.08478549677940296, 0.12987759479524608, false},
        {-0.18741672741518436, 0.13203696335698972, false},
        {-0.10189455397702218, 0.13175208485796128, false},
        {0.0, 0.0, true},
        {0.0, 0.0, true},
        {0.0, 0.0, true},
        {0.0, 0.0, true},
        {0.0, 0.0, true},
        {1.1764625659516812, 0.030861419384610983, false}},
       kNone, false, {}},
      {"pois_offwt_ind", "sim_pois_offwt.csv", "y", nullptr, {"region"}, {"region", "z", "region*z"}, true, "poisson", "log", "id", "wt", nullptr, "logexpo", nullptr, 313,
       {{-0.21154999653704876, 0.0852999928702347, false},
        {0.48783817183846534, 0.10824609534029785, false},
        {0.7717635085813868, 0.09952539687564906, false},
        {0.0, 0.0, true},
        {0.4206856918517563, 0.07372842377228508, false},
        {-0.008156255542747756, 0.0983565104286028, false},
        {-0.1457174517089512, 0.08825132764217862, false},
        {0.0, 0.0, true}},
       kNone, false, {}},
      {"ohio_bin_exch", "ohio.csv", "resp", nullptr, {"smoke"}, {"smoke", "age", "smoke*age"}, true, "binary", "logit", "id", nullptr, nullptr, nullptr, "1", 2148,
       {{-1.5868885767675973, 0.10755535444531426, false},
        {-0.3139539917211736, 0.13943900542921578, false},
        {0.0, 0.0, true},
        {-0.07040902566748021, 0.0861830836722678, false},
        {-0.07084410383884011, 0.11072327032143495, false},
        {0.0, 0.0, true}},
       kNone, false, {}},
      {"resp_bin_exch_evt0", "respiratory.csv", "outcome", nullptr, {"center", "treat", "sex"}, {"center", "treat", "sex", "age", "baseline", "visit"}, true, "binary", "logit", "pid", nullptr, nullptr, nullptr, "0", 444,
       {{0.011295701060560494, 0.4701401123260167, false},
        {0.6505068087233964, 0.2384532906992733, false},
        {0.0, 0.0, true},
        {-1.2673053292247989, 0.2352191675730663, false},
        {0.0, 0.0, true},
        {-0.13699351804613447, 0.2935509833683882, false},
        {0.0, 0.0, true},
        {0.018786278805609492, 0.008822944505489592, false},
        {-1.8486953455545645, 0.23955152229375448, false},
        {0.07826092523810824, 0.09902316773550436, false}},
       kNone, false, {}},
      {"musc_bin_ar1_cloglog", "muscatine.csv", "obese", nullptr, {"gender"}, {"gender", "agec"}, true, "binary", "cloglog", "id", nullptr, nullptr, nullptr, "yes", 9856,
       {{-1.4779201358479874, 0.03139652224717039, false},
        {0.11163927033307532, 0.043657892020020087, false},
        {0.0, 0.0, true},
        {0.023853071977068402, 0.007389783811387048, false}},
       kNone, false, {}},
      {"freq_bin_exch", "sim_freq.csv", "y", nullptr, {"grp"}, {"grp", "time"}, true, "binary", "logit", "id", nullptr, "f", nullptr, "1", 48,
       {{-0.8844383852601881, 0.3469237528641675, false},
        {0.5427626127157401, 0.24836094295677166, false},
        {0.0, 0.0, true},
        {0.38189799637351707, 0.15174165616569582, false}},
       kNone, false, {}},
      {"bint_logit_exch", "sim_binomial_et.csv", "events", "trials", {"dose"}, {"dose", "x", "week"}, true, "binomial", "logit", "id", nullptr, nullptr, nullptr, nullptr, 196,
       {{-0.016261171327403484, 0.10054914594896157, false},
        {-0.7662867802337011, 0.09095855312585412, false},
        {-0.5044801799234772, 0.10307618836029862, false},
        {-0.09927586229246742, 0.09665165495248139, false},
        {0.0, 0.0, true},
        {0.5377984496594143, 0.061943900009167004, false},
        {0.0657658602211565, 0.02873003058179387, false}},
       kNone, false, {}},
      {"dietox_norm_ar1", "dietox.csv", "Weight", nullptr, {"Evit", "Cu"}, {"Time", "Evit", "Cu", "Evit*Cu"}, true, "normal", "identity", "Pig", nullptr, nullptr, nullptr, nullptr, 861,
       {{15.812748173686925, 0.8358646884685156, false},
        {6.948196290586626, 0.0685815575734591, false},
        {0.2572952083333389, 0.9999498570150497, false},
        {3.8304383543234417, 1.002585712840007, false},
        {0.0, 0.0, true},
        {-2.266406908834453, 1.0025857128400075, false},
        {-2.3445594328703674, 0.9717765855853675, false},
        {0.0, 0.0, true},
        {2.280690971334457, 1.4410063276959815, false},
        {0.45497495370370306, 1.3943634565049063, false},
        {0.0, 0.0, true},
        {-0.7020169859023856, 1.419719369561961, false},
        {-1.1619193381197337, 1.3962549351328348, false},
        {0.0, 0.0, true},
        {0.0, 0.0, true},
        {0.0, 0.0, true},
        {0.0, 0.0, true}},
       47.99518639412945, false, {}},
      {"unbal_norm_ar1_nowithin", "sim_normal_unbal.csv", "y", nullptr, {"grp"}, {"grp", "time", "x"}, true, "normal", "identity", "id", nullptr, nullptr, nullptr, nullptr, 680,
       {{9.125992081403822, 0.3615624617243677, false},
        {0.9712647045841369, 0.18545153200711398, false},
        {2.6944313360552496, 0.17533267936189476, false},
        {0.0, 0.0, true},
        {0.7549441742403797, 0.026004029103015983, false},
        {0.09504649142207769, 0.006692738536019083, false}},
       3.6580567540596634, false, {}},
      {"unbal_norm_fixed", "sim_normal_unbal.csv", "y", nullptr, {"grp"}, {"grp", "time", "x"}, true, "normal", "identity", "id", nullptr, nullptr, nullptr, nullptr, 680,
       {{9.125992081403822, 0.3615624617243677, false},
        {0.9712647045841369, 0.18545153200711398, false},
        {2.6944313360552496, 0.17533267936189476, false},
        {0.0, 0.0, true},
        {0.7549441742403797, 0.026004029103015983, false},
        {0.09504649142207769, 0.006692738536019083, false}},
       3.6580567540596634, false, {}},
      {"noint_norm_exch", "sim_alias.csv", "y", nullptr, {"site"}, {"site", "x1", "x2"}, false, "normal", "identity", "id", nullptr, nullptr, nullptr, nullptr, 118,
       {{1.7279451397512295, 0.23344908690020824, false},
        {3.4027385846527807, 0.2189410489774537, false},
        {0.7329405347590252, 0.3076061071712475, false},
        {1.0994493510347363, 0.1310878480853942, false},
        {-0.5183881784580129, 0.14238150790013587, false}},
       2.342697826561617, false, {}},
      {"gamma_log_exch", "sim_gamma.csv", "y", nullptr, {"grp"}, {"grp", "x", "time"}, true, "gamma", "log", "id", nullptr, nullptr, nullptr, nullptr, 248,
       {{0.6324612126769035, 0.12442212231685888, false},
        {0.17389063846299777, 0.0962494336068721, false},
        {0.5318339217738467, 0.08758765405804461, false},
        {0.0, 0.0, true},
        {0.43586922396307837, 0.06531649303714289, false},
        {0.09203315235216944, 0.026694158003864477, false}},
       2.8497388108754933, false, {}},
      {"ig_pow2_exch", "sim_igauss.csv", "y", nullptr, {"trt"}, {"trt", "x", "time"}, true, "igaussian", "power-2", "id", nullptr, nullptr, nullptr, nullptr, 187,
       {{0.3809433453352466, 0.11105620617664123, false},
        {-0.07864352905068822, 0.07165115404877971, false},
        {0.0, 0.0, true},
        {0.30877815107985007, 0.12649653458169288, false},
        {0.03802136157704799, 0.035730391850009466, false}},
       0.137640723352544, false, {}},
      {"nb_log_ind", "sim_negbin.csv", "y", nullptr, {"arm"}, {"arm", "x"}, true, "negbin", "log", "id", nullptr, nullptr, "logexpo", nullptr, 297,
       {{0.729532974316172, 0.06388644254965525, false},
        {-0.44645221698700993, 0.09730712636200593, false},
        {0.0, 0.0, true},
        {0.2831370825809454, 0.04757056568933806, false}},
       0.43581195798061295, false, {}},
      {"glm_norm_weight", "sim_normal_unbal.csv", "y", nullptr, {"grp"}, {"grp", "x", "time"}, true, "normal", "identity", nullptr, "w", nullptr, nullptr, nullptr, 680,
       {{8.977977126602415, 0.3602467142764547, false},
        {1.0826857210979894, 0.19301185026836423, false},
        {2.735669868248292, 0.17555972275892687, false},
        {0.0, 0.0, true},
        {0.0983004732278581, 0.00667512549003708, false},
        {0.753754437818131, 0.026508664874415968, false}},
       6.964415101357375, true, {3024.9299849301683, 3036.9299849301683, 3037.0547991946555, 3064.062541719189, 4735.802268923015, 4735.802268923015}},
      {"glm_binary_probit", "respiratory.csv", "outcome", nullptr, {"treat", "sex"}, {"treat", "sex", "age", "baseline"}, true, "binary", "probit", nullptr, nullptr, nullptr, nullptr, "1", 444,
       {{-0.49870185758732516, 0.19874668489245578, false},
        {0.7635679693396971, 0.13575342070171242, false},
        {0.0, 0.0, true},
        {0.1518907744498809, 0.17194704729224164, false},
        {0.0, 0.0, true},
        {-0.007677434211776421, 0.005080081400404156, false},
        {1.2044248312664836, 0.135106314227226, false}},
       kNone, true, {494.9978830734925, 504.9978830734925, 505.1348693748624, 525.4770058856536, 494.99788307349246, 445.49682264634953}},
      {"glm_igauss_log", "sim_igauss.csv", "y", nullptr, {"trt"}, {"trt", "x"}, true, "igaussian", "log", nullptr, nullptr, nullptr, nullptr, nullptr, 187,
       {{0.3949430267075793, 0.08460388968890742, false},
        {0.0522203721002304, 0.06433706589775019, false},
        {0.0, 0.0, true},
        {-0.2764918580952837, 0.11907000551925583, false}},
       0.1387485508649348, true, {264.6024425564204, 272.6024425564204, 272.8222227762006, 285.5268770238387, 25.945979011742804, 27.007391169413488}},
  };
  return cases;
}

}  // namespace clustfit::estimation::testing
